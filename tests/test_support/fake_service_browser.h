#pragma once
// A service browser that the test drives: the connector makes one per start (and per restart
// after a failure); the test reports results or a failure through the newest one.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_browser.h"

namespace quillane {

class FakeServiceBrowsers {
 public:
  class Browser final : public ServiceBrowser {
   public:
    explicit Browser(std::optional<std::string> failureToBegin = std::nullopt)
        : failureToBegin_(std::move(failureToBegin)) {}
    void start(ResultsHandler onResults, FailureHandler onFailure) override {
      {
        std::lock_guard guard(lock_);
        onResults_ = std::move(onResults);
        onFailure_ = std::move(onFailure);
        started_ = true;
      }
      // A browser that cannot begin says so from `start`, as one without its daemon does.
      if (failureToBegin_) fail(*failureToBegin_);
    }
    // Whether the connector started it: reports before that go nowhere.
    bool started() {
      std::lock_guard guard(lock_);
      return started_;
    }
    void cancel() override {
      std::lock_guard guard(lock_);
      cancelled_ = true;
      onResults_ = nullptr;
      onFailure_ = nullptr;
    }
    void report(const std::vector<BrowseResult>& results) {
      ResultsHandler handler;
      {
        std::lock_guard guard(lock_);
        handler = onResults_;
      }
      if (handler) handler(results);
    }
    void fail(const std::string& description) {
      FailureHandler handler;
      {
        std::lock_guard guard(lock_);
        handler = onFailure_;
      }
      if (handler) handler(description);
    }
    bool cancelled() {
      std::lock_guard guard(lock_);
      return cancelled_;
    }

   private:
    const std::optional<std::string> failureToBegin_;
    std::mutex lock_;
    ResultsHandler onResults_;
    FailureHandler onFailure_;
    bool cancelled_ = false;
    bool started_ = false;
  };

  // The factory to give the connector. The browsers stay readable after the connector let go.
  std::function<std::unique_ptr<ServiceBrowser>()> factory() {
    return [this] {
      std::lock_guard guard(lock_);
      auto browser = std::make_shared<Browser>(failureToBegin_);
      made_.push_back(browser);
      return std::make_unique<Handle>(browser);
    };
  }

  // Browsers made from now on fail as they begin, with `description`; none when absent.
  void failToBegin(std::optional<std::string> description) {
    std::lock_guard guard(lock_);
    failureToBegin_ = std::move(description);
  }

  std::size_t count() {
    std::lock_guard guard(lock_);
    return made_.size();
  }
  std::shared_ptr<Browser> newest() {
    std::lock_guard guard(lock_);
    return made_.empty() ? nullptr : made_.back();
  }

 private:
  // What the connector owns: it forwards to a browser the test keeps too.
  class Handle final : public ServiceBrowser {
   public:
    explicit Handle(std::shared_ptr<Browser> browser) : browser_(std::move(browser)) {}
    void start(ResultsHandler onResults, FailureHandler onFailure) override {
      browser_->start(std::move(onResults), std::move(onFailure));
    }
    void cancel() override { browser_->cancel(); }

   private:
    std::shared_ptr<Browser> browser_;
  };

  std::mutex lock_;
  std::vector<std::shared_ptr<Browser>> made_;
  std::optional<std::string> failureToBegin_;
};

}  // namespace quillane
