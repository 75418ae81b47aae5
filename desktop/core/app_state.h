// The desktop program's single shared state, made once at start-up and handed to every
// command: the data and resource folders, the supervision timings, the engine slots under
// the program's one lock, the event sink towards the page and the server-operation flag.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/mode.h"
#include "common/text/json.h"
#include "desktop/core/engine_child.h"
#include "desktop/core/timings.h"

namespace qm::desktop {

using ChildPtr = std::shared_ptr<EngineChild>;

// Sends one program event to the page ("update://progress"); may be called from any thread.
using EventSink = std::function<void(const std::string& event, const Json& payload)>;

// One optional child per mode. Changed only while `Engines::lock()` is held.
class EngineSlots {
 public:
  // The handle in the mode's slot, or null.
  ChildPtr get(Mode mode) const;
  // Puts a child in the slot, dropping the handle that was there without ending its process.
  void put(Mode mode, ChildPtr child);
  // Takes the child out of the slot, leaving it empty.
  ChildPtr take(Mode mode);

 private:
  friend class Engines;
  mutable std::mutex pointers_;  // held only to copy a pointer, never across other work
  ChildPtr paper_;
  ChildPtr live_;
};

// `engines` of AppState: the program's one lock over the slots. Launches and stops hold it
// for their whole run; `peek` reads a slot without waiting for them, for the cheap checks
// (`engine_running`, `get_endpoints`).
class Engines {
 public:
  class Guard {
   public:
    EngineSlots& operator*() const { return *slots_; }
    EngineSlots* operator->() const { return slots_; }

   private:
    friend class Engines;
    Guard(std::mutex& m, EngineSlots& s) : lock_(m), slots_(&s) {}
    std::unique_lock<std::mutex> lock_;
    EngineSlots* slots_;
  };

  // Blocks until the lock is free; the slots are the caller's until the guard goes.
  Guard lock() { return Guard(mutex_, slots_); }
  // The handle in a slot as of now, without taking the lock.
  ChildPtr peek(Mode mode) const { return slots_.get(mode); }

 private:
  std::mutex mutex_;
  EngineSlots slots_;
};

struct AppState {
  AppState(std::filesystem::path data, std::filesystem::path resources)
      : data_dir(std::move(data)), resource_dir(std::move(resources)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path data_dir;      // never changed, read without the lock
  const std::filesystem::path resource_dir;  // folder of the program: quillmoor-engine, presets.json, webui, server
  Timings timings;                           // set before the first command; read-only afterwards
  Engines engines;
  EventSink events;                          // set by the window before the first command
  std::atomic<bool> server_busy{false};      // claimed through ServerOperation
};

}  // namespace qm::desktop
