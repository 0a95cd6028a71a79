#pragma once
// The work that phones' opened requests wait for off the fronts' threads: each phone's input
// (input events, typing one takes seconds, and the input its live screen streams carry),
// applied one after another in the order the phone sealed it, and its slow requests (status
// reports; project actions and AI prompts), each kind on an executor of its own. A phone holds
// a few of each kind at once; one more is refused at once (SlowRequestLimitError). The work of
// sessions that are cut off (their phone revoked) never starts, and work under way is asked to
// stop; so is work a caller does itself under a mark (a file piece).
//
//   auto work = std::make_shared<PhoneWorkQueues>(time);
//   work->setInputExecutor(inputThreads.get_executor());
//   work->queue({.kind = PhoneWorkQueues::Kind::inputEvents, .deviceId = phone,
//                .session = session, .sequence = envelope.sequenceNumber,
//                .run = [](std::stop_token stop) { typeUntil(stop); answer(); },
//                .refuse = [](std::exception_ptr why) { answer(why); }});
//   work->envelopeOpened(session, envelope.sequenceNumber);   // every other envelope opened
//   { auto mark = work->markUnderWay(phone, session); saveThePiece(mark.stopToken()); }
//   work->cutOff(sessionIds, why);                             // their phone was revoked
//   work->whenStopped(sessionIds, [] { endTheSessions(); });
//
// Order: an input event, or a stream frame's input (a job with `streamInputEvents`), waits
// until every envelope its phone sealed before it in its session has been opened and handed
// here (input queued, the others told with `envelopeOpened`; the input among them goes first),
// at most kMaxOrderWaitSeconds: an envelope that never comes (refused before it was opened,
// lost with a link) holds the phone's input up that long once. Input of other phones, and of
// other sessions, goes between. This is the one place that decides which of a phone's input
// comes first.
//
// Every member may be called from any thread. One lock guards the tables; it is never held
// while calling out (work, refusals, callbacks, slow executors; the input executor is only
// posted to). Work that an executor drops unrun at shutdown gives its place back unanswered.
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/coordinator/slow_request_limit_error.h"
#include "core/time/time_source.h"
#include "shared/records/remote_application_payload.h"

namespace quillane {

class E2EESessionContext;

class PhoneWorkQueues : public std::enable_shared_from_this<PhoneWorkQueues> {
 public:
  // Each kind has its bound per phone and its executor.
  using Kind = SlowRequestLimitError::Case;
  using JobExecutor = std::function<void(std::function<void()>)>;

  // Status reports, and project actions and AI prompts, one phone may have under way at once.
  static constexpr std::size_t kMaxSlowRequestsPerPhone = 2;
  // Input events one phone may have waiting or being applied.
  static constexpr std::size_t kMaxInputEventsPerPhone = 8;
  // Input events inside live stream frames one phone may have waiting or being applied; they
  // take none of the places above.
  static constexpr std::size_t kMaxStreamInputEventsPerPhone = 64;
  // The longest an input event waits for an envelope its phone sealed before it.
  static constexpr double kMaxOrderWaitSeconds = 1;

  struct Job {
    Kind kind = Kind::inputEvents;
    std::string deviceId;
    // The session the request came in; its inbound numbers order the phone's input events.
    std::shared_ptr<E2EESessionContext> session;
    // The request envelope's sequence number.
    std::uint64_t sequence = 0;
    // Does the work and answers it; `stop` is requested when its session is cut off meanwhile.
    std::function<void(std::stop_token stop)> run;
    // Answers work that will not run: over its phone's bound, or cut off before it started.
    std::function<void(std::exception_ptr why)> refuse;
    // For the input of a live stream's frame (kind inputEvents): its number of input events,
    // counted against kMaxStreamInputEventsPerPhone. Zero for everything else.
    std::size_t streamInputEvents = 0;
  };

  // What became of work handed to `place`.
  enum class Placed {
    // Work of its kind is not queued here: the caller runs it itself.
    notQueuedHere,
    queued,
    // Over its phone's bound: refused (through `refuse`) before `place` returned.
    refused,
  };

  // Work its caller does on its own thread, under way for as long as the mark lives: a cut-off
  // of its session asks it to stop, and `whenStopped` waits for it. Takes none of the phone's
  // places. Movable; the queues may go first.
  class UnderWayMark {
   public:
    UnderWayMark(UnderWayMark&&) noexcept = default;
    UnderWayMark& operator=(UnderWayMark&&) noexcept = default;
    ~UnderWayMark();
    // Requested once its session is cut off.
    std::stop_token stopToken() const;

   private:
    friend class PhoneWorkQueues;
    UnderWayMark(std::weak_ptr<PhoneWorkQueues> owner, std::shared_ptr<void> task,
                 std::stop_token stop);

    std::weak_ptr<PhoneWorkQueues> owner_;
    std::shared_ptr<void> task_;
    std::stop_token stop_;
  };

  // The queue a request of `type` waits in: status reports; project actions and AI prompts
  // (they wait on git, tmux or the model server); input events. None for the rest.
  static std::optional<Kind> kindOf(ApplicationPayloadType type);

  explicit PhoneWorkQueues(std::shared_ptr<TimeSource> time);
  ~PhoneWorkQueues();
  PhoneWorkQueues(const PhoneWorkQueues&) = delete;
  PhoneWorkQueues& operator=(const PhoneWorkQueues&) = delete;

  // Where slow work of `kind` runs; empty: not queued here. Status reports without an executor
  // of their own go with project actions and AI prompts.
  void setSlowExecutor(Kind kind, JobExecutor executor);
  // Where input events are applied; unset: not queued here. Unset it again before the
  // executor's threads go: the phones' queues and order waits are bound to them, and the input
  // events not yet applied are dropped unanswered.
  void setInputExecutor(std::optional<boost::asio::any_io_executor> executor);

  // Queues the job behind its phone's earlier work of its kind, or refuses it (through
  // `refuse`) when the phone holds its bound of that kind. False, with nothing done, when work
  // of that kind is not queued here: the caller then runs it itself, and tells an input event's
  // envelope as opened.
  bool queue(Job job);
  // As `queue`, telling also whether the job was refused at once.
  Placed place(Job job);
  // Marks work of the phone's session that its caller does itself as under way (see
  // UnderWayMark).
  UnderWayMark markUnderWay(const std::string& deviceId,
                            const std::shared_ptr<E2EESessionContext>& session);
  // An envelope of the session that is not a queued input event was opened: the input events
  // waiting for it may go.
  void envelopeOpened(const std::shared_ptr<E2EESessionContext>& session, std::uint64_t sequence);
  // The sessions' work that has not started is refused with `why` and never starts; work under
  // way is asked to stop.
  void cutOff(const std::vector<std::string>& sessionIds, const std::exception_ptr& why);
  // Runs `stopped` once none of the sessions' work is under way: at once, on this thread, when
  // none is.
  void whenStopped(const std::vector<std::string>& sessionIds, std::function<void()> stopped);

 private:
  struct Task;
  struct PostedTask;
  // A phone's places taken, per kind, and the line its input events are applied in.
  struct Phone {
    std::array<std::size_t, 3> taken{};
    // Input events of stream frames waiting or being applied.
    std::size_t streamInputEventsTaken = 0;
    std::optional<boost::asio::strand<boost::asio::any_io_executor>> inputLine;
  };
  // The envelopes of one session handed here so far, and its input events waiting for those
  // sealed before them.
  struct SessionOrder {
    std::weak_ptr<E2EESessionContext> session;
    // Every sequence number up to this one was handed here (or is too old to be opened ever).
    std::uint64_t handedUpTo = 0;
    // The numbers past it that were handed here.
    std::set<std::uint64_t> handedAbove;
    // The highest sequence number of the session's input events that went on.
    std::uint64_t releasedUpTo = 0;
    std::map<std::uint64_t, std::shared_ptr<Task>> held;
  };
  struct Waiter {
    std::vector<std::string> sessionIds;
    std::function<void()> stopped;
  };

  static std::size_t boundOf(Kind kind);
  // The session's order, made when it has none. With the lock held.
  SessionOrder& orderOfLocked(const std::shared_ptr<E2EESessionContext>& session);
  static void handOver(SessionOrder& order, std::uint64_t sequence);
  // Whether every number from `first` to `last` was handed over.
  static bool handedBetween(const SessionOrder& order, std::uint64_t first, std::uint64_t last);
  // Lets the session's held input events go, in order, as far as the envelopes before each
  // have been opened; every one up to `forcedUpTo` goes regardless. With the lock held.
  void releaseLocked(SessionOrder& order, std::uint64_t forcedUpTo = 0);
  // Puts an input event in its phone's line. With the lock held.
  void postInputLocked(const std::shared_ptr<Task>& task);
  void orderWaitOver(const std::string& sessionId, std::uint64_t sequence);
  void run(const std::shared_ptr<Task>& task);
  // The task is gone (run, refused, or dropped unrun): its place comes back. With the lock held.
  void finishLocked(const std::shared_ptr<Task>& task);
  void finished(const std::shared_ptr<Task>& task);
  // The task has run (or its caller's work under a mark has ended): the sessions' waiters whose
  // work is all over are called.
  void ended(const std::shared_ptr<Task>& task);
  // Takes the waiters whose sessions have no work under way any more. With the lock held.
  std::vector<std::function<void()>> takeSatisfiedWaitersLocked();
  bool underWayLocked(const std::vector<std::string>& sessionIds) const;

  const std::shared_ptr<TimeSource> time_;

  mutable std::mutex lock_;
  std::map<Kind, JobExecutor> slowExecutors_;
  std::optional<boost::asio::any_io_executor> inputExecutor_;
  std::map<std::string, Phone> phones_;
  std::map<std::string, SessionOrder> orders_;
  // Every task not finished yet.
  std::vector<std::shared_ptr<Task>> tasks_;
  std::vector<Waiter> waiters_;
};

}  // namespace quillane
