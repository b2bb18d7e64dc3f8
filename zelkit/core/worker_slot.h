#pragma once

#include <atomic>
#include <type_traits>

// A process-wide value that a worker thread may replace by a value of its own for the length of
// one piece of work: the service cycle's workers each serve one practice at a time, and what the
// code below them reads as "the current" connection, user or client must be the practice of the
// worker that asks.
//
//   struct TCurrentThingSlot {};                   // one tag type per slot
//   using TCurrentThing = zel::TWorkerSlot<int, TCurrentThingSlot>;
//   TCurrentThing::Set(5);                         // the process-wide value
//   {
//     TCurrentThing::TOwn own;                     // this thread's own value, starting at T{}
//     TCurrentThing::Set(7);                       // this thread's, the process-wide stays 5
//   }                                              // the thread reads 5 again
//
// Threads: outside a TOwn scope Get and Set use the process-wide value, an atomic any thread may
// use. Inside one, on the thread that made the scope and only there, they use that thread's own
// value, which no other thread can see; the scope must end on the thread that made it (it is a
// local of the worker's function). Scopes nest: the inner one ends by giving the thread back what
// it had before.
namespace zel {

template <typename T, typename Tag>
class TWorkerSlot {
  static_assert(std::is_trivially_copyable_v<T>, "the process-wide value is an atomic");

  struct TLocal {
    bool own = false;
    T value{};
  };

 public:
  // The calling thread's own value inside a TOwn scope, else the process-wide value.
  static T Get() { return tLocal.own ? tLocal.value : gShared.load(); }
  // Sets what Get returns on the calling thread (see above).
  static void Set(T value) {
    if (tLocal.own) {
      tLocal.value = value;
    } else {
      gShared.store(value);
    }
  }
  // Whether the calling thread holds a value of its own.
  static bool OwnedByThisThread() { return tLocal.own; }

  // Gives the calling thread a value of its own, `initial`, until the scope ends.
  class TOwn {
   public:
    explicit TOwn(T initial = T{}) : previous_(tLocal) { tLocal = TLocal{true, initial}; }
    ~TOwn() { tLocal = previous_; }
    TOwn(const TOwn&) = delete;
    TOwn& operator=(const TOwn&) = delete;

   private:
    TLocal previous_;
  };

 private:
  static inline std::atomic<T> gShared{};
  static inline thread_local TLocal tLocal{};
};

}  // namespace zel
