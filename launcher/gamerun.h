// The game's runs: the record of the last run (last_run.txt in the root folder).
// Any thread.
#pragma once

#include <filesystem>
#include <string>

namespace zorv {

// The sentence of the last run when it was a bad one (it asks to tell Drevo), without
// its date and time; "" after a good run or without a record.
std::string readLastRun(const std::filesystem::path& root);

}  // namespace zorv
