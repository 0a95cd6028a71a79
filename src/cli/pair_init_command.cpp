// `pair-init`: one single-use pairing challenge, handed out as an exported bootstrap file, as
// JSON, or on the console as a QR code of the pairing link followed by the owner block.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/command_line_arguments.h"
#include "cli/command_words.h"
#include "cli/companion_runtime.h"
#include "cli/console.h"
#include "cli/terminal_qr_code.h"
#include "core/transport/relay_channel_store.h"
#include "core/transport/relay_url.h"
#include "shared/json/json_coding.h"
#include "shared/pairing/pairing_link.h"
#include "shared/storage/secure_file.h"
#include "shared/text/unicode_text.h"

namespace quillane {

namespace {

constexpr double kDefaultTTLSeconds = 90;

// The lifetime the challenge really got, in whole seconds: the pairing manager keeps it within
// its own bounds whatever was asked, and the owner must see the deadline that holds.
std::int64_t grantedLifetimeSeconds(const PairingChallengeDisplay& challenge, Date now) {
  // Whole milliseconds first, so a lifetime of 90 s stored as 89.9999999 still reads 90.
  const double millis = std::round((challenge.expiresAt - now) * 1000);
  return static_cast<std::int64_t>(std::max(0.0, std::trunc(millis / 1000)));
}

// The scheme of a relay URL in lower case, or absent when the text is no relay URL to dial.
std::optional<std::string> relayURLScheme(const std::string& text) {
  auto parsed = dialableRelayURL(text);
  if (!parsed) return std::nullopt;
  return lowercasedASCII(parsed->scheme());
}

int exportBootstrap(const CommandContext& context, const std::filesystem::path& path,
                    const PairingChallengeDisplay& challenge, const std::string& relayURLText) {
  auto& runtime = context.runtime;
  const auto& args = context.args;
  std::optional<CompanionRuntime::RelayChannel> channel;
  if (relayURLScheme(relayURLText)) channel = runtime.knownRelayChannel(relayURLText);

  LocalOwnerPairingBootstrap bootstrap{
      .endpoint = challenge.loopbackEndpoint,
      .tokenId = challenge.tokenId,
      .oneTimeCode = challenge.oneTimeCode,
      .hostFingerprintSHA256 = challenge.hostIdentity.keyFingerprintSHA256,
      .expiresAt = challenge.expiresAt,
      .autoTestMode = args.has("--autotest-mode") ? args.value("--autotest-mode")
                                                  : args.value("--auto-test-mode"),
      .relayURL = relayURLText,
      .relayChannelId = channel ? channel->channelId : runtime.legacyChannelId,
  };
  const bool includeSecret = channel && args.has("--include-relay-secret");
  if (includeSecret) bootstrap.relayChannelSecretHex = channel->secretHex;

  // Private from its first byte and complete or absent: it carries the one-time code and
  // perhaps the channel secret.
  writeFileAtomically(path, encodeJsonText(bootstrap, DateForm::iso8601), 0600);
  context.console.line("Exported single-use owner pairing bootstrap (0600, " +
                       std::string(includeSecret ? "relay secret included" : "secret redacted") +
                       ") tokenId=" + challenge.tokenId +
                       " expiresAt=" + iso8601Text(challenge.expiresAt));
  return kExitSuccess;
}

// Why no QR code is shown and how to get one, on standard error; the owner block that follows
// still holds a usable code.
void explainMissingQR(Console& console, const std::string& why) {
  console.errorLine("No QR code: " + why);
  console.errorLine(
      "To show one, name your own relay: quillane-remote-companion pair-init --relay-url "
      "wss://YOUR-RELAY/v1/relay");
  console.errorLine(
      "The single-use code below still pairs a phone through this computer's loopback front "
      "(quillane-remote-companion serve-loopback).");
}

void printQRSection(const CommandContext& context, const PairingChallengeDisplay& challenge,
                    const std::string& relayURLText, std::int64_t lifetimeSeconds) {
  auto& console = context.console;
  auto& runtime = context.runtime;
  const auto scheme = relayURLScheme(relayURLText);
  if (scheme != "wss") {
    explainMissingQR(console,
                     "phones pair only through a wss:// relay (got " + relayURLText + ").");
    return;
  }
  // The built-in relay is a reserved name nobody serves: no one is asked for a channel there.
  const bool builtInRelay =
      RelayChannelStore::sameRelay(relayURLText, CompanionRuntime::kBuiltInDefaultRelayURL);
  // A damaged channel file hides the relay it named: the owner names it.
  if (builtInRelay && runtime.relayChannelStore->fileProblem()) {
    explainMissingQR(console,
                     "the relay channel file is damaged, so this computer's relay is "
                     "unknown.");
    return;
  }
  if (builtInRelay && !runtime.knownRelayChannel(relayURLText)) {
    explainMissingQR(console, "no relay is set up for this computer yet.");
    return;
  }
  // The channel request says on standard error why it got none.
  const auto channel =
      runtime.useRelayChannel(relayURLText, /*retry=*/false, console.errorLogCallback());
  if (!channel) {
    explainMissingQR(console, "the relay gave this computer no channel (" + relayURLText + ").");
    return;
  }
  const LocalOwnerPairingBootstrap linkBootstrap{
      .endpoint = relayURLText,
      .tokenId = challenge.tokenId,
      .oneTimeCode = challenge.oneTimeCode,
      .hostFingerprintSHA256 = challenge.hostIdentity.keyFingerprintSHA256,
      .expiresAt = challenge.expiresAt,
      .relayURL = relayURLText,
      .relayChannelId = channel->channelId,
      .relayChannelSecretHex = channel->secretHex,
  };
  const auto link = PairingLink::url(linkBootstrap);
  if (!link) return;
  const auto drawing = TerminalQRCode::render(*link);
  if (!drawing) return;
  console.line(
      "Scan this with the Farview Quillane app on your phone (Security \u2192 Scan QR from Mac). "
      "It works once and expires in " +
      std::to_string(lifetimeSeconds) + " s.");
  console.line(
      "Only scan it with your own phone; anyone who scans it before it expires can pair with "
      "this Mac.");
  console.line(*drawing);
  if (context.args.has("--show-link")) {
    console.line("Pairing link (paste into the app if you can't scan): " + *link);
  }
}

void printOwnerBlock(Console& console, const PairingChallengeDisplay& challenge,
                     std::int64_t lifetimeSeconds) {
  console.line("=== OWNER-ONLY LOCAL PAIRING CHALLENGE (SINGLE-USE) ===");
  console.line("Token ID:             " + challenge.tokenId);
  console.line("Single-Use Code:      " + challenge.oneTimeCode);
  console.line("Expires At:           " + iso8601Text(challenge.expiresAt) + " (" +
               std::to_string(lifetimeSeconds) + "s TTL)");
  console.line("Host Device ID:       " + challenge.hostIdentity.deviceId);
  console.line("Host Fingerprint:     " + challenge.hostIdentity.keyFingerprintSHA256);
  console.line("Endpoint:             " + challenge.loopbackEndpoint);
  console.line(
      "NOTE: Plaintext code is never written to persistent storage; stored only as HKDF-SHA256 "
      "derived key in 0600 pending-pairings.json and wiped on use.");
}

}  // namespace

int runPairInitCommand(const CommandContext& context) {
  const auto& args = context.args;
  auto& runtime = context.runtime;
  double ttl = kDefaultTTLSeconds;
  if (auto text = args.value("--ttl")) {
    ttl = CommandLineArguments::parseSeconds(*text).value_or(kDefaultTTLSeconds);
  }
  const auto endpoint = args.value("--endpoint");
  const std::string relayURLText =
      args.value("--relay-url").value_or(runtime.defaultRelayURLString);

  // No challenge is made while a file the pairing ends in cannot be used.
  runtime.requireUsableStateFiles(context.console.errorLogCallback());
  const Date now = runtime.timeSource->now();
  const auto challenge = runtime.wiring.coordinator->initiateLocalPairing(
      ttl, CompanionRuntime::kDefaultLoopbackPort, endpoint, now);
  const std::int64_t lifetime = grantedLifetimeSeconds(challenge, now);

  if (auto path = args.value("--export-bootstrap")) {
    return exportBootstrap(context, std::filesystem::path(*path), challenge, relayURLText);
  }
  if (args.has("--json")) {
    context.console.line(encodeJsonText(challenge, DateForm::iso8601));
    return kExitSuccess;
  }
  if (!args.has("--no-qr")) printQRSection(context, challenge, relayURLText, lifetime);
  printOwnerBlock(context.console, challenge, lifetime);
  return kExitSuccess;
}

}  // namespace quillane
