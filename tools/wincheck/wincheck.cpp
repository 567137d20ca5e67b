// Checks the Windows library prefix from inside one statically linked executable: each
// test calls into one library the way the launcher does, so a missing symbol, a wrong
// define (CURL_STATICLIB, ZIP_STATIC) or a library that misbehaves under Wine shows up
// here rather than in the launcher. scripts/wincheck.sh builds and runs it.
//
// Environment: WINCHECK_HTTP_URL is a plain HTTP address whose body contains
// "wincheck-ok"; WINCHECK_HTTPS_URL is the same over TLS, with WINCHECK_CA the PEM file
// of the authority that signed its certificate and WINCHECK_OTHER_CA an authority that
// did not. A test whose address is not set is skipped. The TLS address must name its
// host: curl's Schannel code matches the host against the certificate's DNS names only,
// so an address like 127.0.0.1 never matches.

#define SDL_MAIN_HANDLED
#include <SDL.h>
#include <curl/curl.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>
#include <httplib.h>
#include <imgui.h>
#include <imgui_freetype.h>
#include <openssl/evp.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <zip.h>
#include <zstd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// GETs url and returns the body; code receives the HTTP status, or the curl error's text
// goes into error.
std::string get(const std::string& url, const std::string& ca, long* code, std::string* error) {
  std::string body;
  char message[CURL_ERROR_SIZE] = "";
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, code);
  curl_easy_cleanup(curl);
  *error = rc == CURLE_OK ? "" : std::string(curl_easy_strerror(rc)) + ": " + message;
  return body;
}

TEST(Threads, JthreadStopsThroughItsToken) {
  bool woke = false;
  {
    std::jthread worker([](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    std::stop_callback callback(worker.get_stop_token(), [&] { woke = true; });
    worker.request_stop();
  }
  EXPECT_TRUE(woke);
}

TEST(Curl, IsBuiltForSchannelWithHttpOnly) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  EXPECT_NE(std::string(info->ssl_version).find("Schannel"), std::string::npos) << info->ssl_version;
  EXPECT_TRUE(info->features & CURL_VERSION_LIBZ);
  std::vector<std::string> protocols;
  for (const char* const* p = info->protocols; *p; ++p) protocols.emplace_back(*p);
  EXPECT_EQ(protocols, (std::vector<std::string>{"http", "https"}));
}

TEST(Curl, GetsFromALocalHttpServer) {
  std::string url = env("WINCHECK_HTTP_URL");
  if (url.empty()) GTEST_SKIP() << "WINCHECK_HTTP_URL is not set";
  long code = 0;
  std::string error;
  std::string body = get(url, "", &code, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(code, 200);
  EXPECT_NE(body.find("wincheck-ok"), std::string::npos) << body;
}

TEST(Curl, GetsOverSchannelWithItsOwnAuthority) {
  std::string url = env("WINCHECK_HTTPS_URL");
  if (url.empty()) GTEST_SKIP() << "WINCHECK_HTTPS_URL is not set";
  long code = 0;
  std::string error;
  std::string body = get(url, env("WINCHECK_CA"), &code, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(code, 200);
  EXPECT_NE(body.find("wincheck-ok"), std::string::npos) << body;

  // The same server is refused when the certificate must chain to another authority.
  get(url, env("WINCHECK_OTHER_CA"), &code, &error);
  EXPECT_NE(error.find("SSL peer certificate"), std::string::npos) << error;
}

TEST(Crypto, Sha256OfAbc) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_TRUE(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr));
  // Fed in two pieces, as a download is.
  EVP_DigestUpdate(ctx, "a", 1);
  EVP_DigestUpdate(ctx, "bc", 2);
  EVP_DigestFinal_ex(ctx, digest, &size);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) hex += "0123456789abcdef"[digest[i] >> 4], hex += "0123456789abcdef"[digest[i] & 15];
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Zip, WritesAndReadsBackADeflatedEntry) {
  std::filesystem::path file = std::filesystem::temp_directory_path() / "wincheck.zip";
  std::filesystem::remove(file);
  std::string text(10000, 'z');
  int err = 0;
  zip_t* out = zip_open(file.string().c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  ASSERT_NE(out, nullptr) << err;
  zip_source_t* source = zip_source_buffer(out, text.data(), text.size(), 0);
  zip_int64_t index = zip_file_add(out, "dir/entry.txt", source, ZIP_FL_ENC_UTF_8);
  ASSERT_GE(index, 0);
  zip_set_file_compression(out, index, ZIP_CM_DEFLATE, 9);
  ASSERT_EQ(zip_close(out), 0);
  EXPECT_LT(std::filesystem::file_size(file), text.size());

  zip_t* in = zip_open(file.string().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(in, nullptr) << err;
  zip_file_t* entry = zip_fopen(in, "dir/entry.txt", 0);
  ASSERT_NE(entry, nullptr);
  std::string back(text.size() + 1, '\0');
  EXPECT_EQ(zip_fread(entry, back.data(), back.size()), static_cast<zip_int64_t>(text.size()));
  back.resize(text.size());
  EXPECT_EQ(back, text);
  zip_fclose(entry);
  zip_close(in);
  std::filesystem::remove(file);
}

// The chunk store's frames: compressed and read back as the launcher reads them, with
// the size the frame header carries.
TEST(Zstd, CompressesAndDecompressesAFrame) {
  EXPECT_EQ(ZSTD_versionNumber() / 100, 105u);
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "chunk " + std::to_string(i % 97) + "\n";
  std::string frame(ZSTD_compressBound(text.size()), '\0');
  const size_t n = ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 5);
  ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  EXPECT_LT(n, text.size() / 4);
  EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), n), text.size());
  std::string back(text.size(), '\0');
  EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), frame.data(), n), text.size());
  EXPECT_EQ(back, text);
  EXPECT_TRUE(ZSTD_isError(ZSTD_decompress(back.data(), back.size(), frame.data(), n - 1)));
}

TEST(Zip, RefusesAFileThatIsNoArchive) {
  std::filesystem::path file = std::filesystem::temp_directory_path() / "wincheck-not.zip";
  FILE* f = std::fopen(file.string().c_str(), "wb");
  std::fputs("not a zip archive at all", f);
  std::fclose(f);
  int err = 0;
  EXPECT_EQ(zip_open(file.string().c_str(), ZIP_RDONLY, &err), nullptr);
  EXPECT_EQ(err, ZIP_ER_NOZIP);
  std::filesystem::remove(file);
}

TEST(Window, SdlFreeTypeAndImGuiBuildAFrame) {
  SDL_version sdl;
  SDL_GetVersion(&sdl);
  EXPECT_EQ(sdl.major, 2);
  EXPECT_EQ(sdl.minor, 26);

  FT_Library ft = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&ft), 0);
  FT_Int major = 0, minor = 0, patch = 0;
  FT_Library_Version(ft, &major, &minor, &patch);
  EXPECT_EQ(major * 100 + minor, 212);
  FT_Done_FreeType(ft);

  // The atlas is built by the FreeType builder, as the launcher's is; a frame then runs
  // through without a renderer.
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // no imgui.ini left in the working folder
  io.Fonts->AddFontDefault();
  io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  EXPECT_GT(width * height, 0);
  io.DisplaySize = ImVec2(640, 480);
  // A new window measures itself on its first frame and is drawn from the second on.
  for (int frame = 0; frame < 2; ++frame) {
    io.DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    ImGui::Text("wincheck");
    ImGui::Render();
  }
  EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 0);
  ImGui::DestroyContext();
}

TEST(Image, PngRoundTripsThroughStb) {
  const unsigned char rgba[2 * 2 * 4] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 8, 7, 6};
  std::string png;
  stbi_write_png_to_func(
      [](void* out, void* data, int size) { static_cast<std::string*>(out)->append(static_cast<char*>(data), size); },
      &png, 2, 2, 4, rgba, 2 * 4);
  int w = 0, h = 0, channels = 0;
  unsigned char* back = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                              static_cast<int>(png.size()), &w, &h, &channels, 4);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 16), std::string(reinterpret_cast<const char*>(rgba), 16));
  stbi_image_free(back);
}

TEST(Json, OrderedJsonKeepsTheOrderOfKeys) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(j.dump(), R"({"z":1,"a":[true,null]})");
}

// The tests' in-process hosts are cpp-httplib servers; this one answers curl on loopback.
TEST(Httplib, ServesCurlOnLoopback) {
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("wincheck-ok", "text/plain"); });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  // This version of the library has no wait for readiness: poll for it.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  long code = 0;
  std::string error;
  std::string body = get("http://127.0.0.1:" + std::to_string(port) + "/", "", &code, &error);
  server.stop();
  serving.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(body, "wincheck-ok");
}

}  // namespace
