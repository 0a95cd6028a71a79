#pragma once
// Marks the threads of a connector's runtime while they run its jobs, so that the last owner
// letting go of the connector on one of those threads does not try to join that very thread.

namespace quillane {

class RuntimeThreadMark {
 public:
  explicit RuntimeThreadMark(const void* runtime) : previous_(current()) { current() = runtime; }
  ~RuntimeThreadMark() { current() = previous_; }
  RuntimeThreadMark(const RuntimeThreadMark&) = delete;
  RuntimeThreadMark& operator=(const RuntimeThreadMark&) = delete;

  // Whether the calling thread is running a job of `runtime`.
  static bool onThreadOf(const void* runtime) { return current() == runtime; }

 private:
  static const void*& current() {
    thread_local const void* runtime = nullptr;
    return runtime;
  }

  const void* previous_;
};

}  // namespace quillane
