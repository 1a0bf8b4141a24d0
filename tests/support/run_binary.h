// Runs a program to completion with a given environment and captures its
// streams and exit status, for tests that drive the real binaries.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128+signal
};

// `env` is the whole environment of the child: nothing is inherited.
RunResult RunBinary(const std::string& path, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& stdinText = "");

// An environment for the tool: PATH and HOME=`home`, nothing that could
// name credentials, an endpoint or a proxy.
std::map<std::string, std::string> CleanEnv(const std::string& home);

// Replaces each leading "YYYY/MM/DD HH:MM:SS " of a line with "<ts> ".
std::string MaskTimestamps(const std::string& text);

}  // namespace testing_support
