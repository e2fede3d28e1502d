// A USB host on the board's USB port: it supplies bus power on P0.23, enumerates the device
// as an operating system does, and drives the mass-storage bulk-only transport, down to
// copying every file off the card's FAT file system as a PC would.
//
// Everything the host does happens in board events, at full speed's pace (12 Mbit/s: a
// transaction takes its token, data and handshake bits plus turnarounds), while the
// firmware polls its controller; a NAKed transaction is retried every `nak_retry`. Its
// procedures are coroutines (UsbTask) that suspend on simulated time. Two ways to use it:
//
//   // from a trip: the cable goes in, the host enumerates, copies, and the cable goes out
//   host.plug_in();
//   host.copy_all_files("copy.img");
//   host.unplug_when_done();
//   board.run_for(sim::seconds(60));
//
//   // from a test, step by step (the firmware runs from board.power_up):
//   host.plug_in(false);
//   ASSERT_TRUE(host.wait(host.enumerate()));
//   auto r = host.wait(host.read10(0, 1));
//
// Enumeration: wait for the D+ pull-up, 100 ms debounce (USB 2.0 7.1.7.3), bus reset,
// GET_DESCRIPTOR(device, 64) at address 0, a second reset, SET_ADDRESS, the device
// descriptor, the configuration (9 bytes, then wTotalLength), string 0 and every string the
// device descriptor names, SET_CONFIGURATION, Get Max LUN; then INQUIRY, TEST UNIT READY,
// READ CAPACITY(10) and MODE SENSE(6) as a disk driver does. Failed commands are handled
// as BOT 5.3 and 6.7 tell a host: a stalled pipe is cleared, a phase error or an invalid
// CSW ends in reset recovery.
//
// Counters: host.transactions, host.naks, host.retries, host.commands, host.blocks_read,
// host.blocks_written, host.reset_recoveries, host.toggle_mismatches.
#pragma once

#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/chip/usb_device.h"
#include "sim/clock.h"

namespace sim {

class Board;

// A lazily started coroutine with a result; awaiting it runs it and resumes the awaiter
// when it ends.
template <class T>
class UsbTask {
 public:
  struct promise_type {
    std::optional<T> value;
    std::coroutine_handle<> continuation;
    UsbTask get_return_object() { return UsbTask(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        auto c = h.promise().continuation;
        return c ? c : std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void return_value(T v) { value = std::move(v); }
    void unhandled_exception() { std::terminate(); }
  };

  UsbTask(UsbTask &&o) noexcept : h_(std::exchange(o.h_, {})) {}
  UsbTask &operator=(UsbTask &&o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  UsbTask(const UsbTask &) = delete;
  ~UsbTask() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> c) noexcept {
    h_.promise().continuation = c;
    return h_;
  }
  T await_resume() { return std::move(*h_.promise().value); }

  // Top level: run until the first suspension, and ask whether it has ended.
  void start() { h_.resume(); }
  bool done() const { return !h_ || h_.done(); }
  T take() { return std::move(*h_.promise().value); }

 private:
  explicit UsbTask(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

class UsbHost {
 public:
  struct Options {
    Cycles nak_retry = us(10);
    Cycles debounce = ms(100);
    Cycles reset_time = ms(10);      // TDRST
    Cycles reset_recovery = ms(10);  // TRSTRCY
    Cycles control_timeout = seconds(5);  // USB 2.0 9.2.6.4
    Cycles bulk_timeout = seconds(20);
    Cycles attach_timeout = seconds(10);
    uint8_t address = 1;
    uint16_t max_blocks_per_read = 128;  // 64 KiB a READ(10), as a disk driver asks
  };

  struct Control {
    UsbHandshake status = UsbHandshake::Timeout;  // Ack: done; Stall: refused
    std::vector<uint8_t> data;
  };
  struct Bulk {
    UsbHandshake status = UsbHandshake::Timeout;  // Ack: done (short packet or length reached)
    std::vector<uint8_t> data;                    // IN: what arrived
    size_t moved = 0;                             // bytes the device took or gave
  };
  struct Csw {
    bool valid = false;  // 13 bytes, signature, our tag
    uint32_t tag = 0, residue = 0;
    uint8_t status = 0xFF;
  };
  struct Command {
    bool transport_ok = false;  // a valid CSW arrived
    Csw csw;
    bool data_stalled = false;
    bool reset_recovery = false;
    std::vector<uint8_t> data;
    uint8_t status() const { return csw.status; }
  };
  struct DeviceInfo {
    bool enumerated = false;
    std::vector<uint8_t> device_descriptor, configuration;
    std::vector<std::vector<uint8_t>> strings;  // raw, by index
    std::string manufacturer, product, serial;
    uint8_t max_packet0 = 0, bulk_in = 0x81, bulk_out = 0x01;
    uint16_t bulk_in_max = 64, bulk_out_max = 64;
    int max_lun = -1;
    std::vector<uint8_t> inquiry;
    uint32_t blocks = 0, block_size = 0;
  };
  struct CopiedFile {
    std::string path;  // long name when the directory has one, '/' separated
    uint32_t size = 0;
    uint32_t first_cluster = 0;
  };
  struct CopyReport {
    bool ok = false;
    std::string error;
    std::vector<CopiedFile> files;
    uint64_t blocks_read = 0;
    Cycles started = 0, finished = 0;
  };

  UsbHost(Board &board, UsbDevice &device) : UsbHost(board, device, Options()) {}
  UsbHost(Board &board, UsbDevice &device, Options options);
  ~UsbHost();
  UsbHost(const UsbHost &) = delete;
  UsbHost &operator=(const UsbHost &) = delete;

  // ---- the cable ----
  // Bus power on (in an event now). With `enumerate`, the host enumerates the device once it
  // connects and then runs the queued jobs.
  void plug_in(bool enumerate = true);
  // Bus power off now, whatever the host is doing; queued jobs are dropped.
  void unplug();
  bool plugged() const { return plugged_; }

  // ---- jobs, run in order after enumeration ----
  void copy_all_files(std::string image_path);
  void write_blocks(uint32_t lba, std::vector<uint8_t> data);
  void unplug_when_done();
  bool idle() const;
  // Runs the board until no job is left or `limit` has passed; true when idle.
  bool run_until_idle(Cycles limit);

  // ---- step by step ----
  // Runs `task` in board events and the board until it ends (or `limit` passes: then the
  // task is dropped, an error recorded and a default result returned).
  template <class T>
  T wait(UsbTask<T> task, Cycles limit = seconds(120)) {
    if (!idle()) throw std::logic_error("sim::UsbHost::wait while jobs run");
    UsbTask<T> *t = &task;
    start_soon([t] { t->start(); });
    if (!run_while([t] { return !t->done(); }, limit)) {
      drop_tasks();
      error("timed out");
      return T{};
    }
    return task.take();
  }

  UsbTask<bool> enumerate();
  // The first part of enumerate(): the attach wait, debounce, reset, first device
  // descriptor read, second reset and SET_ADDRESS. A host controller that only carries
  // another host's requests (USB/IP) does this much itself.
  UsbTask<bool> address_device();
  // One transfer on any endpoint, as a host controller runs a URB: IN packets until
  // `length` bytes or a short packet (`length` 0: one packet), NAKs retried until
  // `deadline`; OUT packets of `max_packet` bytes, ending with a zero-length packet when
  // `zero_packet` asks for it after whole packets (an empty transfer is one). `status` is
  // the handshake that ended it (Ack: complete), `moved` the bytes that went.
  UsbTask<Bulk> transfer_in(uint8_t ep, size_t length, uint16_t max_packet, Cycles deadline);
  UsbTask<Bulk> transfer_out(uint8_t ep, std::vector<uint8_t> data, uint16_t max_packet, bool zero_packet,
                             Cycles deadline);
  // The data toggle back to DATA0: after CLEAR_FEATURE(ENDPOINT_HALT), SET_CONFIGURATION or
  // SET_INTERFACE (USB 2.0 9.4.5, 9.1.1.5).
  void clear_toggle(uint8_t ep);
  void clear_toggles();
  void drop_all_tasks() { drop_tasks(); }
  UsbTask<bool> port_reset();
  UsbTask<Control> control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                           uint16_t wLength, std::vector<uint8_t> out = {});
  // One SETUP and nothing else (a host that gives up on the transfer).
  UsbTask<UsbHandshake> setup_only(std::vector<uint8_t> packet);
  UsbTask<Bulk> bulk_out(std::vector<uint8_t> data);
  UsbTask<Bulk> bulk_in(size_t max);
  UsbTask<bool> clear_halt(uint8_t ep);
  UsbTask<bool> reset_recovery();
  UsbTask<Csw> read_csw(uint32_t tag);
  // One SCSI command through BOT as a disk driver sends it.
  UsbTask<Command> scsi(std::vector<uint8_t> cdb, bool in, uint32_t length, std::vector<uint8_t> out = {});
  UsbTask<Command> read10(uint32_t lba, uint16_t count);
  UsbTask<Command> write10(uint32_t lba, std::vector<uint8_t> data);
  UsbTask<bool> scsi_init();
  UsbTask<CopyReport> copy_files(std::string image_path);

  const DeviceInfo &info() const { return info_; }
  const CopyReport &last_copy() const { return last_copy_; }
  const std::vector<std::string> &errors() const { return errors_; }
  uint32_t next_tag() const { return tag_; }
  std::vector<uint8_t> cbw(uint32_t tag, uint32_t length, bool in, std::vector<uint8_t> cdb) const;

 private:
  struct Sleep {
    UsbHost &host;
    Cycles span;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> c);
    void await_resume() const noexcept {}
  };
  Sleep sleep(Cycles span) { return Sleep{*this, span}; }
  // Two sleeps in a row, the second scheduled when the first ends (an event may run a few
  // cycles late, and the second counts from there), resuming only after both.
  struct Sleeps {
    UsbHost &host;
    Cycles first, second;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> c);
    void await_resume() const noexcept {}
  };
  static Cycles bus_time(size_t data_bytes, bool handshake_only = false);

  struct Packet {
    UsbHandshake status = UsbHandshake::Timeout;
    std::vector<uint8_t> data;
  };
  UsbTask<UsbHandshake> setup_packet(std::vector<uint8_t> packet);
  UsbTask<Packet> in_packet(uint8_t ep, Cycles deadline);
  UsbTask<UsbHandshake> out_packet(uint8_t ep, std::vector<uint8_t> data, Cycles deadline);
  UsbTask<bool> get_descriptor(uint8_t type, uint8_t index, uint16_t lang, uint16_t length,
                               std::vector<uint8_t> &out);
  UsbTask<bool> run_jobs(bool enumerate_first);
  void start_runner(bool enumerate_first);
  void start_soon(std::function<void()> fn);
  bool run_while(const std::function<bool()> &busy, Cycles limit);
  UsbTask<bool> job_copy(std::string path);
  UsbTask<bool> job_write(uint32_t lba, std::vector<uint8_t> data);
  UsbTask<bool> job_unplug();
  UsbTask<bool> read_blocks(uint32_t lba, uint32_t count, std::vector<uint8_t> &out);
  void post(std::function<UsbTask<bool>()> job);
  void error(std::string text);
  void drive_vbus(bool on);
  void drop_tasks();
  bool &toggle(uint8_t ep);
  // A packet's storage, once its bytes are taken, back to spare_ for in_packet.
  void recycle(std::vector<uint8_t> &&packet);
  bool connected(uint64_t session) const;

  Board &board_;
  UsbDevice &device_;
  Options options_;
  bool plugged_ = false;
  uint8_t address_ = 0;
  bool toggles_[32] = {};
  uint32_t tag_ = 1;
  DeviceInfo info_;
  CopyReport last_copy_;
  std::vector<std::string> errors_;
  std::deque<std::function<UsbTask<bool>()>> jobs_;
  std::optional<UsbTask<bool>> runner_;
  uint64_t runner_session_ = 0;
  std::vector<UsbTask<bool>> retired_;  // runners of earlier sessions, running out
  uint64_t session_ = 0;                // one per plug-in and unplug
  std::vector<uint8_t> spare_;          // empty; its capacity goes to the device's next IN packet
  CounterRef transactions_{"host.transactions"}, naks_{"host.naks"};
};

}  // namespace sim
