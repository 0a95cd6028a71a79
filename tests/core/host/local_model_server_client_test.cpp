#include "core/host/local_model_server_client.h"

#include <gtest/gtest.h>

#include <future>

#include "test_support/eventually.h"
#include "test_support/fake_model_server.h"
#include "test_support/refusing_port.h"

namespace quillane {
namespace {

using namespace std::chrono_literals;

TEST(LocalModelServerClientTest, OnlyHttpAddressesWithAHostAndAValidPortAreTaken) {
  for (const char* url : {"https://127.0.0.1:11434", "http://", "127.0.0.1:11434",
                          "http://127.0.0.1:99999", "ftp://host"}) {
    EXPECT_THROW(LocalModelServerClient{url}, std::invalid_argument) << url;
  }
  EXPECT_NO_THROW(LocalModelServerClient{"HTTP://localhost"});
}

TEST(LocalModelServerClientTest, RequestsGoBelowTheBaseURLsPathWithTheirBodies) {
  FakeModelServer server;
  LocalModelServerClient client(server.baseURL() + "/");
  const auto tags = client.get("/api/tags", 5s);
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->status, 200u);
  const auto answer = client.postJSON("/api/generate", R"({"model":"m"})", 5s);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->body.find("A local answer."), std::string::npos);
  const auto missing = client.get("/api/other", 5s);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, R"({"model":"m"})");

  // A prefix path in the base URL is kept before every path.
  LocalModelServerClient prefixed(server.baseURL() + "/proxy");
  ASSERT_TRUE(prefixed.get("/api/tags", 5s));
  EXPECT_EQ(server.requests().back().target, "/proxy/api/tags");

  // A slow answer gives nothing once the time limit has passed.
  server.setTagsReply({200, "{}", 2s});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.get("/api/tags", 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  RefusingPort refusing;
  EXPECT_FALSE(LocalModelServerClient(refusing.url("http")).get("/api/tags", 1s));
}

TEST(LocalModelServerClientTest, ACancelEndsTheRequestUnderWayAndRefusesLaterOnes) {
  FakeModelServer server;
  server.setGenerateReply({200, "{}", std::chrono::hours(1)});
  LocalModelServerClient client(server.baseURL());
  auto asked = std::async(std::launch::async, [&] {
    return client.postJSON("/api/generate", "{}", std::chrono::hours(1));
  });
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
  client.cancel();
  ASSERT_EQ(asked.wait_for(30s), std::future_status::ready) << "the request outlived the cancel";
  EXPECT_FALSE(asked.get());
  EXPECT_FALSE(client.get("/api/tags", 5s));
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace quillane
