#include "core/transport/relay_channel_store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>

#include "test_support/channel_issuer_stub.h"
#include "test_support/refusing_port.h"
#include "test_support/self_signed_certificate.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Kind = RelayChannelStore::RegistrationError::Kind;

const std::string kChannelA = "qlc-0123456789abcdef0123456789abcdef";
const std::string kChannelB = "qlc-fedcba9876543210fedcba9876543210";
const std::string kSecretA(64, 'a');
const std::string kSecretB(64, 'b');

unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

RelayChannelCredentials record(const std::string& relayURL, const std::string& channelId,
                               const std::string& secret = kSecretA) {
  return {relayURL, channelId, secret, Date::fromSecondsSince1970(1'800'000'000)};
}

class RelayChannelStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "config" / "relay-channel.json"; }

  TempDir dir_;
  RelayChannelStore store_{file()};
  HttpPostClient session_;
};

TEST_F(RelayChannelStoreTest, FileIsPrivateSortedAndDatedInIso8601) {
  ::umask(0);
  store_.save(record("wss://relay.example/v1", kChannelA));
  ::umask(022);
  EXPECT_EQ(modeOf(file().parent_path()), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  auto text = *readFileIfExists(file());
  auto channelAt = text.find("\"channelId\"");
  auto secretAt = text.find("\"channelSecretHex\"");
  auto issuedAt = text.find("\"issuedAt\": \"2027-01-15T08:00:00Z\"");
  auto relayAt = text.find("\"relayURL\"");
  ASSERT_NE(issuedAt, std::string::npos) << text;
  EXPECT_LT(channelAt, secretAt);
  EXPECT_LT(secretAt, issuedAt);
  EXPECT_LT(issuedAt, relayAt);
  EXPECT_EQ(store_.load(), record("wss://relay.example/v1", kChannelA));
  // Only the file itself: no temporary left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file().parent_path()), {}), 1);
}

TEST_F(RelayChannelStoreTest, AMissingFileIsNoRecordButADamagedOneIsRefused) {
  EXPECT_FALSE(store_.load());
  EXPECT_FALSE(store_.fileProblem());
  ensureDirectory(file().parent_path());
  for (const char* text : {
           "",
           "not json",
           "[]",
           R"({"channelId":"qlc-0123456789abcdef0123456789abcdef","channelSecretHex":"aa",
               "relayURL":"wss://relay.example"})",
           R"({"channelId":"qlc-0123456789abcdef0123456789abcdef","channelSecretHex":"aa",
               "issuedAt":1800000000,"relayURL":"wss://relay.example"})",
       }) {
    SCOPED_TRACE(text);
    writeFileAtomically(file(), text);
    EXPECT_THROW(store_.load(), StateFileError);
    EXPECT_THROW(store_.credentials("wss://relay.example"), StateFileError);
    const auto problem = store_.fileProblem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->kind(), StateFileError::Kind::damaged);
    EXPECT_EQ(problem->path(), file());
    EXPECT_THAT(problem->what(), HasSubstr(file().string() + " is damaged ("));
    EXPECT_THAT(problem->what(), HasSubstr("restore it from a backup, or move it aside"));
  }
}

// A damaged file is neither registered over nor a reason for a new channel: the channel the
// paired phones hold is served, and without one the file's problem is the answer.
TEST_F(RelayChannelStoreTest, ADamagedFileFallsBackOnThePhonesChannelAndIsNeverReplaced) {
  ChannelIssuerStub relay(
      [](const auto&) { return ChannelIssuerStub::issued(kChannelB, kSecretB); });
  ensureDirectory(file().parent_path());
  const std::string damaged = R"({"channelId":"qlc-0123456789ab)";
  writeFileAtomically(file(), damaged);

  const RelayChannelStore::Channel paired{kChannelA, kSecretA};
  EXPECT_EQ(store_.activeChannel(relay.relayURL(), paired), paired);
  EXPECT_EQ(store_.ensureChannel(
                relay.relayURL(), paired, true, session_, [](const std::string&) { FAIL(); },
                [](double) { FAIL(); }),
            paired);

  EXPECT_THROW(store_.activeChannel(relay.relayURL(), std::nullopt), StateFileError);
  EXPECT_THROW(store_.ensureChannel(
                   relay.relayURL(), std::nullopt, true, session_, [](const std::string&) {},
                   [](double) { FAIL(); }),
               StateFileError);
  EXPECT_THROW(store_.registerChannel(relay.relayURL(), session_), StateFileError);
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_EQ(*readFileIfExists(file()), damaged);
}

TEST_F(RelayChannelStoreTest, CredentialsNeedAnIssuedIdAndTheSameRelay) {
  store_.save(record("wss://Relay.Example:443/v1/relay/", kChannelA));
  for (const char* same : {"wss://relay.example/v1/relay", "WSS://RELAY.EXAMPLE/v1/relay//",
                           "wss://relay.example:443/v1/relay?x=1#f"}) {
    EXPECT_TRUE(store_.credentials(same)) << same;
  }
  for (const char* other : {"ws://relay.example/v1/relay", "wss://relay2.example/v1/relay",
                            "wss://relay.example:8443/v1/relay", "wss://relay.example/v2/relay",
                            "wss://relay.example/V1/relay", "not a url", ""}) {
    EXPECT_FALSE(store_.credentials(other)) << other;
  }

  store_.save(record("wss://relay.example", "ql-chan-0123abcd"));
  EXPECT_FALSE(store_.credentials("wss://relay.example"));
  EXPECT_EQ(store_.load()->channelId, "ql-chan-0123abcd");

  store_.save(record("relay.example", kChannelA));
  EXPECT_FALSE(store_.credentials("relay.example"));
}

TEST(RelayChannelStoreRelay, DefaultPortsAndMissingHosts) {
  EXPECT_TRUE(RelayChannelStore::sameRelay("ws://h", "ws://h:80/"));
  EXPECT_FALSE(RelayChannelStore::sameRelay("https://h/", "wss://h:443"));
  EXPECT_FALSE(RelayChannelStore::sameRelay("ws://h:443", "wss://h"));
  EXPECT_FALSE(RelayChannelStore::sameRelay("file:///x", "file:///x"));
  EXPECT_TRUE(RelayChannelStore::isIssuedChannelId(kChannelA));
  for (const char* id :
       {"qlc-0123456789ABCDEF0123456789abcdef", "qlc-0123", "ql-chan-01234567",
        "xqlc-0123456789abcdef0123456789abcdef", "qlc-0123456789abcdef0123456789abcdef\n"}) {
    EXPECT_FALSE(RelayChannelStore::isIssuedChannelId(id)) << id;
  }
}

TEST(RelayChannelStoreRelay, RegistrationEndpoints) {
  struct Case {
    const char* relay;
    const char* endpoint;  // empty: none
  } cases[] = {
      {"wss://relay.example/v1/relay", "https://relay.example/v1/relay/channels"},
      {"WSS://relay.example:8443/v1/relay//?token=1#frag",
       "https://relay.example:8443/v1/relay/channels"},
      {"ws://127.0.0.1:9000", "http://127.0.0.1:9000/channels"},
      {"ws://127.0.0.1:9000/", "http://127.0.0.1:9000/channels"},
      {"https://relay.example/v1", ""},
      {"http://relay.example/v1", ""},
      {"wss:///path-only", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    auto endpoint = RelayChannelStore::registrationURL(c.relay);
    if (*c.endpoint) {
      ASSERT_TRUE(endpoint) << c.relay;
      EXPECT_EQ(endpoint->buffer(), c.endpoint) << c.relay;
    } else {
      EXPECT_FALSE(endpoint) << c.relay;
    }
  }
}

TEST_F(RelayChannelStoreTest, RegistrationAnswers) {
  struct Case {
    unsigned status;
    std::string body;
    std::optional<Kind> error;  // none: a channel is issued
  } cases[] = {
      {200, ChannelIssuerStub::issued(kChannelA, kSecretA).body, std::nullopt},
      {201, ChannelIssuerStub::issued(kChannelA, kSecretA).body, std::nullopt},
      {200, ChannelIssuerStub::issued("qlc-0123456789ABCDEF0123456789ABCDEF", kSecretA).body,
       Kind::unexpected},
      {200, ChannelIssuerStub::issued(kChannelA, std::string(63, 'a')).body, Kind::unexpected},
      {200, ChannelIssuerStub::issued(kChannelA, std::string(64, 'A')).body, Kind::unexpected},
      {200, "<html>hello</html>", Kind::unexpected},
      {200, R"({"channelId":"qlc-0123456789abcdef0123456789abcdef"})", Kind::unexpected},
      {404, "", Kind::notOffered},
      {405, "", Kind::notOffered},
      {503, "", Kind::notOffered},
      {429, "", Kind::rateLimited},
      {500, ChannelIssuerStub::issued(kChannelA, kSecretA).body, Kind::unexpected},
      {302, "", Kind::unexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    std::filesystem::remove(file());
    ChannelIssuerStub relay([&](const auto&) {
      return ChannelIssuerStub::Reply{c.status, c.body};
    });
    const std::string relayURL = relay.relayURL("/v1/relay/");
    if (!c.error) {
      Date before = Date::now();
      auto issued = store_.registerChannel(relayURL, session_);
      EXPECT_EQ(issued.relayURL, relayURL);
      EXPECT_EQ(issued.channelId, kChannelA);
      EXPECT_EQ(issued.channelSecretHex, kSecretA);
      EXPECT_GE(issued.issuedAt, before - 1);
      EXPECT_EQ(store_.credentials(relayURL)->channelId, kChannelA);
      EXPECT_EQ(modeOf(ExclusiveFileLock::besides(file())), 0600u);
    } else {
      try {
        store_.registerChannel(relayURL, session_);
        ADD_FAILURE() << "no error";
      } catch (const RelayChannelStore::RegistrationError& error) {
        EXPECT_EQ(error.kind(), *c.error);
        if (*c.error == Kind::unexpected) {
          EXPECT_EQ(error.httpStatus(), c.status);
          EXPECT_EQ(
              std::string(error.what()),
              "The relay answered HTTP " + std::to_string(c.status) + " when asked for a channel.");
        }
      }
      EXPECT_FALSE(store_.load());
    }
    auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/relay/channels");
    EXPECT_EQ(requests[0].body, "");
  }
}

TEST_F(RelayChannelStoreTest, RegistrationAsksNothingWhenAChannelIsKnownOrTheURLIsWrong) {
  ChannelIssuerStub relay(
      [](const auto&) { return ChannelIssuerStub::issued(kChannelB, kSecretB); });
  store_.save(record(relay.relayURL(), kChannelA));
  EXPECT_EQ(store_.registerChannel(relay.relayURL() + "/", session_).channelId, kChannelA);

  const std::string https = "https://127.0.0.1:" + std::to_string(relay.port());
  const std::string http = "http://127.0.0.1:" + std::to_string(relay.port());
  for (const auto& url : {https, http}) {
    try {
      store_.registerChannel(url, session_);
      ADD_FAILURE() << url;
    } catch (const RelayChannelStore::RegistrationError& error) {
      EXPECT_EQ(error.kind(), Kind::badRelayURL);
      EXPECT_STREQ(error.what(), "The relay URL must be wss:// (or ws:// for a local relay).");
    }
  }
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(RelayChannelStoreTest, ChannelStoredByAnotherProcessMeanwhileWins) {
  std::optional<std::string> relayURL;
  ChannelIssuerStub relay([&](const auto&) {
    // Another process registers while this one waits for its answer; its store writes
    // through its own lock file, which this process must honour.
    RelayChannelStore other(file());
    other.withProcessLock([&] { other.save(record(*relayURL, kChannelB, kSecretB)); });
    return ChannelIssuerStub::issued(kChannelA, kSecretA);
  });
  relayURL = relay.relayURL("/r");
  auto kept = store_.registerChannel(*relayURL, session_);
  EXPECT_EQ(kept, record(*relayURL, kChannelB, kSecretB));
  EXPECT_EQ(store_.load(), kept);
  EXPECT_EQ(relay.requests().size(), 1u);
}

// A real second process holds the lock file while this one's registration is answered, and
// writes its own channel before it lets go: this process waits for the lock, finds that channel
// and keeps it.
TEST_F(RelayChannelStoreTest, RegistrationWaitsForTheLockOfAnotherProcess) {
  int toChild[2];
  int fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  ChannelIssuerStub relay([&](const auto&) {
    const char go = 'g';
    EXPECT_EQ(::write(toChild[1], &go, 1), 1);
    return ChannelIssuerStub::issued(kChannelA, kSecretA);
  });
  const std::string relayURL = relay.relayURL("/r");
  ensureDirectory(file().parent_path());
  // Everything the child needs is made before the fork; it then uses plain system calls only.
  const std::string theirs =
      encodeJson(record(relayURL, kChannelB, kSecretB), DateForm::iso8601).dump(2);
  const std::string lockPath = ExclusiveFileLock::besides(file()).string();
  const std::string temporary = file().string() + ".child.tmp";
  const std::string target = file().string();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) ::_exit(1);
    const char held = 'h';
    char go = 0;
    if (::write(fromChild[1], &held, 1) != 1 || ::read(toChild[0], &go, 1) != 1) ::_exit(2);
    // Long enough for a registration that ignored the lock to have written its own channel.
    ::usleep(300'000);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 ||
        ::write(fd, theirs.data(), theirs.size()) != static_cast<ssize_t>(theirs.size()) ||
        ::close(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
      ::_exit(3);
    }
    ::_exit(0);  // the lock goes with the process
  }
  char held = 0;
  ASSERT_EQ(::read(fromChild[0], &held, 1), 1);
  auto kept = store_.registerChannel(relayURL, session_);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
  EXPECT_EQ(kept, record(relayURL, kChannelB, kSecretB));
  EXPECT_EQ(store_.load(), kept);
  EXPECT_EQ(modeOf(ExclusiveFileLock::besides(file())), 0600u);
}

TEST_F(RelayChannelStoreTest, ARecordForAnotherRelayIsReplaced) {
  store_.save(record("wss://old.example", kChannelB));
  ChannelIssuerStub relay(
      [](const auto&) { return ChannelIssuerStub::issued(kChannelA, kSecretA); });
  EXPECT_EQ(store_.registerChannel(relay.relayURL(), session_).channelId, kChannelA);
  EXPECT_EQ(store_.load()->relayURL, relay.relayURL());
}

TEST_F(RelayChannelStoreTest, TransportFailureCarriesTheSystemsDescription) {
  unsigned short port;
  {
    ChannelIssuerStub closed([](const auto&) { return ChannelIssuerStub::Reply{}; });
    port = closed.port();
  }
  try {
    store_.registerChannel("ws://127.0.0.1:" + std::to_string(port), session_);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(std::string(error.what()), "Connection refused");
  }
}

TEST_F(RelayChannelStoreTest, SecureRelayNeedsATrustedCertificateForItsHost) {
  auto tlsFor = [](const SelfSignedCertificate& certificate) {
    auto context =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    context->use_certificate_chain(boost::asio::buffer(certificate.certificatePem));
    context->use_private_key(boost::asio::buffer(certificate.privateKeyPem),
                             boost::asio::ssl::context::pem);
    return context;
  };
  auto trust = [this](const SelfSignedCertificate& certificate) {
    auto pem = dir_.path() / "trusted.pem";
    writeFileAtomically(pem, certificate.certificatePem);
    return HttpPostClient(HttpPostClient::Options{pem});
  };
  auto issue = [](const auto&) { return ChannelIssuerStub::issued(kChannelA, kSecretA); };

  auto forLoopback = SelfSignedCertificate::make("IP:127.0.0.1");
  ChannelIssuerStub relay(issue, tlsFor(forLoopback));
  EXPECT_THROW(
      {
        try {
          store_.registerChannel(relay.relayURL("/v1"), session_);
        } catch (const std::system_error& error) {
          EXPECT_THAT(error.what(), HasSubstr("certificate verify failed"));
          throw;
        }
      },
      std::system_error);
  EXPECT_EQ(store_.registerChannel(relay.relayURL("/v1"), trust(forLoopback)).channelId, kChannelA);
  EXPECT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0].target, "/v1/channels");

  std::filesystem::remove(file());
  auto forAnotherHost = SelfSignedCertificate::make("DNS:relay.example");
  ChannelIssuerStub impostor(issue, tlsFor(forAnotherHost));
  EXPECT_THROW(store_.registerChannel(impostor.relayURL(), trust(forAnotherHost)),
               std::system_error);
  EXPECT_TRUE(impostor.requests().empty());
}

// ---- the channel to serve on ---------------------------------------------------------------

class EnsureChannelTest : public RelayChannelStoreTest {
 protected:
  // Answers from `script` in order, the last one for ever.
  void script(std::deque<ChannelIssuerStub::Reply> replies) {
    replies_ = std::move(replies);
    relay_ = std::make_unique<ChannelIssuerStub>([this](const auto&) {
      std::lock_guard guard(mutex_);
      auto reply = replies_.front();
      if (replies_.size() > 1) replies_.pop_front();
      return reply;
    });
  }

  std::optional<RelayChannelStore::Channel> ensure(
      bool retry, std::optional<RelayChannelStore::Channel> fallback = std::nullopt) {
    return store_.ensureChannel(
        relay_->relayURL(), fallback, retry, session_,
        [this](const std::string& line) { logs_.push_back(line); },
        [this](double seconds) {
          sleeps_.push_back(seconds);
          if (onSleep_) onSleep_();
        });
  }

  std::mutex mutex_;
  std::deque<ChannelIssuerStub::Reply> replies_;
  std::unique_ptr<ChannelIssuerStub> relay_;
  std::vector<std::string> logs_;
  std::vector<double> sleeps_;
  std::function<void()> onSleep_;
};

TEST_F(EnsureChannelTest, StoredChannelOrPairingChannelNeedNoRequest) {
  script({ChannelIssuerStub::issued(kChannelB, kSecretB)});
  store_.save(record(relay_->relayURL(), kChannelA));
  EXPECT_EQ(ensure(true), (RelayChannelStore::Channel{kChannelA, kSecretA}));
  std::filesystem::remove(file());

  RelayChannelStore::Channel paired{"ql-chan-0123abcd", kSecretB};
  EXPECT_EQ(ensure(true, paired), paired);
  EXPECT_EQ(store_.activeChannel(relay_->relayURL(), paired), paired);
  EXPECT_TRUE(logs_.empty());
  EXPECT_TRUE(relay_->requests().empty());

  // A relay-issued id from a paired phone is never a fallback: this Mac registers its own.
  RelayChannelStore::Channel issuedElsewhere{kChannelA, kSecretA};
  EXPECT_FALSE(store_.activeChannel(relay_->relayURL(), issuedElsewhere));
  EXPECT_EQ(ensure(true, issuedElsewhere), (RelayChannelStore::Channel{kChannelB, kSecretB}));
  EXPECT_THAT(logs_, ElementsAre("This Mac's relay channel: " + kChannelB));
  EXPECT_EQ(store_.activeChannel(relay_->relayURL(), issuedElsewhere),
            (RelayChannelStore::Channel{kChannelB, kSecretB}));
}

TEST_F(EnsureChannelTest, RetriesWithDoublingWaitsAndAnHourAfterARateRefusal) {
  script({{429, ""},
          {500, ""},
          {500, ""},
          {200, "{}"},
          {502, ""},
          {500, ""},
          {500, ""},
          {500, ""},
          {500, ""},
          {500, ""},
          ChannelIssuerStub::issued(kChannelA, kSecretA)});
  EXPECT_EQ(ensure(true), (RelayChannelStore::Channel{kChannelA, kSecretA}));
  EXPECT_THAT(sleeps_, ElementsAre(3600, 10, 20, 40, 80, 160, 300, 300, 300, 300));
  ASSERT_EQ(logs_.size(), 11u);
  EXPECT_EQ(logs_[0],
            "Could not get a relay channel (The relay refused: too many new channels from this "
            "network. Try again in an hour.); trying again in 3600 s");
  EXPECT_EQ(logs_[1],
            "Could not get a relay channel (The relay answered HTTP 500 when asked for a "
            "channel.); trying again in 10 s");
  EXPECT_EQ(logs_[10], "This Mac's relay channel: " + kChannelA);
  EXPECT_EQ(store_.credentials(relay_->relayURL())->channelId, kChannelA);
}

TEST_F(EnsureChannelTest, TheFileIsReadAgainAfterEveryWait) {
  script({{500, ""}});
  onSleep_ = [this] {
    if (sleeps_.size() == 2) store_.save(record(relay_->relayURL(), kChannelB, kSecretB));
  };
  EXPECT_EQ(ensure(true), (RelayChannelStore::Channel{kChannelB, kSecretB}));
  EXPECT_THAT(sleeps_, ElementsAre(5, 10));
  EXPECT_EQ(relay_->requests().size(), 2u);
  EXPECT_EQ(logs_.size(), 2u);
}

// A file damaged while the daemon waits for a channel is said at every try and never
// registered over, until the owner mends it.
TEST_F(EnsureChannelTest, AFileDamagedBetweenTriesIsSaidAndNotRegisteredOver) {
  script({{500, ""}});
  ensureDirectory(file().parent_path());
  onSleep_ = [this] {
    if (sleeps_.size() == 1) writeFileAtomically(file(), "{");
    if (sleeps_.size() == 2) store_.save(record(relay_->relayURL(), kChannelB, kSecretB));
  };
  EXPECT_EQ(ensure(true), (RelayChannelStore::Channel{kChannelB, kSecretB}));
  EXPECT_EQ(relay_->requests().size(), 1u);
  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_THAT(logs_[1],
              HasSubstr("Could not get a relay channel (" + file().string() + " is damaged ("));
  EXPECT_THAT(logs_[1], HasSubstr("); trying again in 10 s"));
}

TEST_F(EnsureChannelTest, FinalAnswersAndNoRetry) {
  script({{404, ""}});
  EXPECT_FALSE(ensure(true));
  EXPECT_THAT(logs_, ElementsAre("The relay does not issue channels; using the shared channel."));

  logs_.clear();
  script({{429, ""}});
  EXPECT_FALSE(ensure(false));
  EXPECT_THAT(logs_, ElementsAre("Could not get a relay channel: The relay refused: too many new "
                                 "channels from this network. Try again in an hour."));
  EXPECT_TRUE(sleeps_.empty());

  logs_.clear();
  EXPECT_FALSE(store_.ensureChannel(
      "https://relay.example", std::nullopt, true, session_,
      [this](const std::string& line) { logs_.push_back(line); }, [](double) { FAIL(); }));
  EXPECT_THAT(logs_, ElementsAre("The relay URL must be wss:// (or ws:// for a local relay)."));
}

TEST_F(EnsureChannelTest, TransportFailuresAreRetriedToo) {
  script({{200, ""}});
  const RefusingPort refusing;
  const std::string relayURL = refusing.url("ws");
  int sleeps = 0;
  auto channel = store_.ensureChannel(
      relayURL, std::nullopt, true, session_,
      [this](const std::string& line) { logs_.push_back(line); },
      [&](double) {
        if (++sleeps == 2) store_.save(record(relayURL, kChannelA));
      });
  EXPECT_EQ(channel, (RelayChannelStore::Channel{kChannelA, kSecretA}));
  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_EQ(logs_[0], "Could not get a relay channel (Connection refused); trying again in 5 s");
}

}  // namespace
}  // namespace quillane
