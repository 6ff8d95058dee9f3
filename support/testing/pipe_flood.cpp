// A program for the launcher's tests, the same on both platforms:
//   pipe_flood flood BYTES   writes BYTES to standard output and BYTES to standard error, in
//                            alternating blocks, so that a parent reading one pipe only stalls
//   pipe_flood args ARG...   writes each argument followed by a NUL byte to standard output
//   pipe_flood exit CODE     writes "failing\n" to standard error and exits with CODE
//   pipe_flood stdin         reads standard input to its end and writes the byte count
//   pipe_flood create PATH   creates the file PATH, complete when it appears
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

// Byte i of the flood on one stream; the two streams differ, so a mix-up shows.
char floodByte(std::size_t i, char base) {
  return static_cast<char>(base + i % 26);
}

void flood(std::size_t bytes) {
  constexpr std::size_t block = 4096;
  std::string out;
  std::string err;
  for (std::size_t at = 0; at < bytes; at += block) {
    std::size_t n = std::min(block, bytes - at);
    out.clear();
    err.clear();
    for (std::size_t i = at; i < at + n; ++i) {
      out += floodByte(i, 'a');
      err += floodByte(i, 'A');
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(stderr);
  }
}

int run(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "flood") {
    flood(std::strtoull(args[1].c_str(), nullptr, 10));
  } else if (!args.empty() && args[0] == "args") {
    for (std::size_t i = 1; i < args.size(); ++i)
      std::fwrite(args[i].c_str(), 1, args[i].size() + 1, stdout);
  } else if (args.size() == 2 && args[0] == "exit") {
    std::fputs("failing\n", stderr);
    return std::atoi(args[1].c_str());
  } else if (args.size() == 1 && args[0] == "stdin") {
    std::size_t count = 0;
    while (std::fgetc(stdin) != EOF)
      ++count;
    std::printf("%zu", count);
  } else if (args.size() == 2 && args[0] == "create") {
    // Complete when it appears: written under another name, then renamed.
    std::string partial = args[1] + ".partial";
    std::ofstream(partial) << "started\n";
    return std::rename(partial.c_str(), args[1].c_str()) == 0 ? 0 : 1;
  } else {
    std::fputs("usage: pipe_flood flood BYTES | args ARG... | exit CODE | stdin | create PATH\n",
               stderr);
    return 2;
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
// wmain, so that the C runtime splits the command line into UTF-16 arguments without loss.
int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), size, nullptr, nullptr);
    arg.pop_back();  // the terminating NUL
    args.push_back(std::move(arg));
  }
  return run(args);
}
#else
int main(int argc, char** argv) {
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
