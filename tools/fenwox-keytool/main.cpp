// fenwox-keytool: the node's identity for its user, from the command line.
//
//   fenwox-keytool address [-key FILE]
//   fenwox-keytool sign [-key FILE]            signs the exact bytes of standard input
//   fenwox-keytool verify -address A -signature S
//
// The key file defaults to the node's own identity file, which is only read.
// The tool never prints a private key and never takes one on the command
// line, where other users could see it. Errors go to standard error and
// never repeat the document that was checked; -h, -version and the exit
// statuses are those of the other companion programs (shared/tool_cli.h).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "common/bitcoin/signature.h"
#include "common/identity/identity.h"
#include "shared/tool_cli.h"

namespace {

using fenwox::base::Error;
using fenwox::base::Result;

constexpr std::string_view kProgram = "fenwox-keytool";

constexpr std::string_view kUsage =
    "Usage of fenwox-keytool:\n"
    "  fenwox-keytool address [-key FILE]\n"
    "        prints the address of the identity in FILE (default: the node's own)\n"
    "  fenwox-keytool sign [-key FILE]\n"
    "        signs the exact bytes of standard input, prints the Base64 signature\n"
    "  fenwox-keytool verify -address A -signature S\n"
    "        verifies the exact bytes of standard input against address A\n";

// Documents are small; this bounds what standard input may hold.
constexpr size_t kMaxInput = 64u << 20;

int usage(std::string_view problem) { return fenwox::tools::usageError(kProgram, problem, kUsage); }

int failure(const Error& err) { return fenwox::tools::failure(kProgram, err.message()); }

// A failed verification, without the document: it may be long, binary or
// private, and the user has it already.
int verifyFailure(const Error& err, std::string_view document) {
  std::string message = err.message();
  const std::string shown = " " + fenwox::base::quote(document);
  if (message.ends_with(shown)) message.resize(message.size() - shown.size());
  return fenwox::tools::failure(kProgram, message);
}

// Parses "-name value", "-name=value" and the same with "--".
Result<std::map<std::string, std::string>> parseFlags(const std::vector<std::string_view>& args,
                                                      const std::vector<std::string_view>& allowed) {
  // Holds just the flags that were given. An absent flag has no entry, which is what loadKey and
  // the verify command test for.
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') return fenwox::base::fail(fenwox::base::errorf("unexpected argument {}", a));
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    std::string name, value;
    // Splits at the first '=' and leaves later ones in the value, so "-signature=abc==" gives the
    // name "signature" and the value "abc==" with its Base64 padding intact.
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    } else {
      name = a;
      if (i + 1 >= args.size()) return fenwox::base::fail(fenwox::base::errorf("flag needs an argument: -{}", name));
      // The next argument is taken as it stands, even if it starts with a dash: "-key -x" makes
      // "-x" the path. Advancing i keeps the loop from reading the value as another flag.
      value = args[++i];
    }
    bool known = false;
    for (auto k : allowed) known = known || k == name;
    if (!known) return fenwox::base::fail(fenwox::base::errorf("flag provided but not defined: -{}", name));
    // A repeated flag overwrites its earlier value, so the last one wins.
    out[name] = value;
  }
  return out;
}

Result<std::string> readStdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    // A read may return fewer bytes than the buffer holds, as pipes and terminals often do. That
    // is not the end of the input; a return of 0 is.
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so nothing is lost by trying again.
      if (errno == EINTR) continue;
      return fenwox::base::fail(fenwox::base::pathError("read", "standard input", errno));
    }
    if (n == 0) return data;
    // Checked before appending, so data never grows past the limit: exactly 67108864 bytes are
    // accepted, one more is an error.
    if (data.size() + static_cast<size_t>(n) > kMaxInput) {
      return fenwox::base::fail(fenwox::base::errorf("standard input exceeds {} bytes", kMaxInput));
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<fenwox::common::bitcoin::KeyPairPtr> loadKey(const std::map<std::string, std::string>& flags) {
  std::string path;
  if (auto it = flags.find("key"); it != flags.end()) {
    path = it->second;
  } else {
    auto dir = fenwox::common::identity::getMainConfigDir("fenwox-client");
    if (!dir) return fenwox::base::fail(dir.error());
    path = *dir + "/" + std::string(fenwox::common::identity::IdentityFileName);
  }
  return fenwox::common::identity::LoadIdentityFrom(path, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("missing command");
  std::string_view command = argv[1];
  std::vector<std::string_view> args(argv + 2, argv + argc);

  if (command == "address" || command == "sign") {
    auto flags = parseFlags(args, {"key"});
    if (!flags) return usage(flags.error().message());
    auto key = loadKey(*flags);
    if (!key) return failure(key.error());
    if (command == "address") {
      fmt::print("{}\n", (*key)->GetAddress());
      return 0;
    }
    auto message = readStdin();
    if (!message) return failure(message.error());
    auto sig = (*key)->SignMessage(*message);
    if (!sig) return failure(sig.error());
    fmt::print("{}\n", *sig);
    return 0;
  }
  if (command == "verify") {
    auto flags = parseFlags(args, {"address", "signature"});
    if (!flags) return usage(flags.error().message());
    if (!flags->contains("address")) return usage("verify needs -address");
    if (!flags->contains("signature")) return usage("verify needs -signature");
    auto message = readStdin();
    if (!message) return failure(message.error());
    auto r = fenwox::common::bitcoin::VerifySignatureBase64(*message, flags->at("address"), flags->at("signature"));
    if (!r) return verifyFailure(r.error(), *message);
    fmt::print("valid\n");
    return 0;
  }
  if (fenwox::tools::isHelpArg(command) || command == "help") return fenwox::tools::printHelp(kUsage);
  if (fenwox::tools::isVersionArg(command)) return fenwox::tools::printVersion(kProgram);
  return usage(fmt::format("unknown command {}", command));
}
