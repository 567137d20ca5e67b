# Writes OUT with the build identifier of the checkout in SRC: "g" and the last
# commit's date as yymmdd, a hyphen and the first eight hex digits of its hash;
# "u000000-00000000" outside a git checkout. The file is only rewritten when the
# identifier changes, so an unchanged checkout rebuilds nothing.
execute_process(
  COMMAND git -C "${SRC}" log -1 --date=format:%y%m%d --format=%cd-%H
  OUTPUT_VARIABLE info OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(rc EQUAL 0 AND info MATCHES "^([0-9][0-9][0-9][0-9][0-9][0-9])-([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])")
  set(stamp "g${CMAKE_MATCH_1}-${CMAKE_MATCH_2}")
else()
  set(stamp "u000000-00000000")
endif()
set(content "#include \"launcher/version.h\"\n\nnamespace zorv {\n\nconst char* const buildStamp = \"${stamp}\";\n\n}  // namespace zorv\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
