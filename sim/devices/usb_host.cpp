/*
 * Plays the host end of a USB cable in simulated time. Coroutines make single transactions, group
 * them into control and bulk transfers, carry SCSI commands over those, and finally walk a FAT
 * volume to copy its files into an image. Jobs wait in a queue; one runner task enumerates the
 * device first if asked, then takes them in order. Waits are board events owned by the host, so
 * cancelling by owner stops its tasks. The tasks share the device address, data toggles,
 * descriptor facts and a session number that changes at each plug or unplug, by which a task
 * learns that its cable is gone.
 */
#include "sim/devices/usb_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sim/board.h"
#include "sim/devices/fat_view.h"
#include "sim/pins.h"

namespace sim {

namespace {

constexpr Pin kVbusPin = P0(23);
// Written low byte first by put_le32, this goes out as 55 53 42 43, the letters USBC; the status
// signature below reads USBS in the same way.
constexpr uint32_t kCbwSignature = 0x43425355u;
constexpr uint32_t kCswSignature = 0x53425355u;
// A bulk IN transfer's storage is taken at once up to this size, not grown packet by packet.
constexpr size_t kReserveLimit = 1u << 20;

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The casts come before the shifts: a byte promotes to a signed int, and 0x80 or more shifted by
// 24 would reach its sign bit.
uint32_t le32(const uint8_t *p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
// SCSI fields are big-endian, unlike those of USB and FAT, hence the separate reader for the READ
// CAPACITY reply.
uint32_t be32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void put_le32(std::vector<uint8_t> &v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// `chars` counts 16-bit units, not bytes. The text ends early at 0 or 0xFFFF, and a unit outside
// ASCII becomes one '?', so a surrogate pair gives two.
std::string utf16_to_ascii(const uint8_t *p, size_t chars) {
  std::string s;
  for (size_t i = 0; i < chars; i++) {
    const uint16_t c = le16(p + 2 * i);
    if (c == 0 || c == 0xFFFF) break;
    s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return s;
}

bool trace() {
  // The environment is looked up once, at the first call; setting the variable later in the run
  // has no effect.
  static const bool on = std::getenv("USB_HOST_TRACE") != nullptr;
  return on;
}

// The card image a copy writes: a sparse file of the card's size, blocks at their offsets.
struct ImageFile {
  int fd = -1;
  ImageFile(const std::string &path, uint64_t bytes) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // Sets the full size without writing data, so blocks the copy never reads come back as zeros.
    // On failure fd returns to -1, which copy_files tests.
    if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~ImageFile() {
    if (fd >= 0) ::close(fd);
  }
  bool write(uint64_t offset, const uint8_t *data, size_t n) {
    // A short write counts as a failure too: the result must equal `n` exactly.
    return fd >= 0 && ::pwrite(fd, data, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
  }
};

}  // namespace

UsbHost::UsbHost(Board &board, UsbDevice &device, Options options)
    : board_(board), device_(device), options_(options) {}

UsbHost::~UsbHost() {
  // The pending events hold raw coroutine handles and `this`, so they are cancelled before the
  // task frames they would resume are destroyed.
  board_.events().cancel_owner(this);
  runner_.reset();
  retired_.clear();
  if (plugged_) board_.pins().drive(kVbusPin, this, Drive::Release);
}

void UsbHost::Sleep::await_suspend(std::coroutine_handle<> c) {
  // The host is passed as the event's owner, which lets cancel_owner drop the wakeup. A span of 0
  // still suspends and resumes from an event.
  host.board_.after(span, [c] { c.resume(); }, &host);
}

void UsbHost::Sleeps::await_suspend(std::coroutine_handle<> c) {
  UsbHost *h = &host;
  // The second wait is scheduled from the first one's event, and the coroutine resumes once, after
  // both. `second` is copied into the callback; both events carry the host as owner.
  host.board_.after(first, [h, c, second = second] { h->board_.after(second, [c] { c.resume(); }, h); }, h);
}

// Full speed: 5 peripheral clocks a bit. A data transaction is a token (sync, PID, address,
// CRC5), the data packet (sync, PID, data, CRC16) and the handshake, each with its end of
// packet, and two bus turnarounds; 2 us go to the host controller between transactions.
Cycles UsbHost::bus_time(size_t data_bytes, bool handshake_only) {
  // Example: 64 data bytes make 8 * 64 + 105 = 617 bits, or 3085 clocks, plus the 2 us. With
  // handshake_only the size is ignored: 70 bits, 350 clocks, plus the same 2 us.
  const size_t bits = handshake_only ? 70 : 8 * data_bytes + 105;
  return static_cast<Cycles>(bits) * 5 + us(2);
}

void UsbHost::recycle(std::vector<uint8_t> &&packet) {
  // Keeps whichever storage is larger. clear() drops the bytes but not the capacity, so in_packet
  // can hand the buffer to the device again.
  if (spare_.capacity() < packet.capacity()) {
    spare_ = std::move(packet);
    spare_.clear();
  }
}

// One slot per endpoint number and direction, OUT even and IN odd: 0x00 gives 0, 0x80 gives 1,
// 0x02 gives 4 and 0x81 gives 3. False stands for DATA0, true for DATA1.
bool &UsbHost::toggle(uint8_t ep) { return toggles_[((ep & 0x0F) << 1) | (ep >> 7)]; }

// Records and goes on: the caller still has to return its own failure. The text is printed before
// it is moved into the list.
void UsbHost::error(std::string text) {
  if (trace()) std::fprintf(stderr, "[%12.6f s] usb host: %s\n", to_seconds(board_.now()), text.c_str());
  errors_.push_back(std::move(text));
}

void UsbHost::drive_vbus(bool on) { board_.pins().drive(kVbusPin, this, on ? Drive::High : Drive::Release); }

// Runs `fn` from the event queue at the current time rather than inside the caller, and under this
// owner, so it can still be cancelled.
void UsbHost::start_soon(std::function<void()> fn) { board_.after(0, std::move(fn), this); }

// Advances the board itself in 200 us steps and tests `busy` between them, so it can return up to
// a step after the work ended. With a limit of 0 it reports the present state without running.
bool UsbHost::run_while(const std::function<bool()> &busy, Cycles limit) {
  const Cycles end = board_.now() + limit;
  while (busy()) {
    if (board_.now() >= end) return false;
    board_.run_for(us(200));
  }
  return true;
}

// A task suspended in a sleep loses its wakeup and stays unfinished, so idle() does not turn true
// through this call. A VBUS change still waiting in start_soon is dropped as well.
void UsbHost::drop_tasks() { board_.events().cancel_owner(this); }

// Jobs still queued count as work even when no runner exists, for example those posted before the
// cable is plugged in.
bool UsbHost::idle() const { return (!runner_ || runner_->done()) && jobs_.empty(); }

// Comparing numbers, not just plugged_, catches a quick replug: a task begun in session 1 sees
// unplug make it 2 and the next plug-in 3, and still stops.
bool UsbHost::connected(uint64_t session) const { return plugged_ && session == session_; }

bool UsbHost::run_until_idle(Cycles limit) {
  return run_while([this] { return !idle(); }, limit);
}

// ---------------------------------------------------------------- cable and jobs

void UsbHost::plug_in(bool enumerate) {
  plugged_ = true;
  // Makes tasks of an earlier connection fail their next connected() test, before the address and
  // toggles reset here could be used by them.
  ++session_;
  address_ = 0;
  for (bool &t : toggles_) t = false;
  info_ = DeviceInfo{};
  start_soon([this] { drive_vbus(true); });
  // Without `enumerate` no runner starts, and the caller drives the protocol through the transfer
  // methods.
  if (enumerate) start_runner(true);
}

void UsbHost::unplug() {
  plugged_ = false;
  // Running tasks are not destroyed here; they find the new number after their current sleep and
  // return. That lets job_unplug call this from inside the runner.
  ++session_;
  jobs_.clear();
  info_.enumerated = false;
  start_soon([this] { drive_vbus(false); });
}

void UsbHost::start_runner(bool enumerate_first) {
  if (runner_ && !runner_->done()) {
    // A runner of an earlier cable session fails out on its next transaction; it ends in
    // events of its own, so it is kept until then.
    if (runner_session_ == session_) return;
    // An unfinished task cannot be destroyed while an event holds its handle, so it moves to the
    // retired list and runs out there.
    retired_.push_back(std::move(*runner_));
  }
  // Finished runners are freed here, from outside, at the next start.
  std::erase_if(retired_, [](const UsbTask<bool> &t) { return t.done(); });
  runner_.reset();
  runner_session_ = session_;
  runner_.emplace(run_jobs(enumerate_first));
  start_soon([this] { runner_->start(); });
}

// The queue holds a function that makes the task, so the coroutine is created when its turn comes.
// Before enumeration the job just waits for plug_in's runner; if a runner of this session is
// active, start_runner returns and that runner's loop picks the job up.
void UsbHost::post(std::function<UsbTask<bool>()> job) {
  jobs_.push_back(std::move(job));
  if (plugged_ && info_.enumerated) start_runner(false);
}

void UsbHost::copy_all_files(std::string image_path) {
  post([this, image_path] { return job_copy(image_path); });
}

void UsbHost::write_blocks(uint32_t lba, std::vector<uint8_t> data) {
  post([this, lba, data] { return job_write(lba, data); });
}

void UsbHost::unplug_when_done() {
  // Queued like other work, so the cable comes out after the jobs posted earlier.
  post([this] { return job_unplug(); });
}

UsbTask<bool> UsbHost::run_jobs(bool enumerate_first) {
  const uint64_t session = session_;
  if (enumerate_first) {
    bool ok = co_await enumerate();
    if (ok) ok = co_await scsi_init();
    if (!ok) {
      // After an unplug the queue may already hold jobs for the next connection, so a runner of an
      // old session must leave it alone.
      if (connected(session)) jobs_.clear();
      co_return false;
    }
  }
  while (!jobs_.empty() && connected(session)) {
    // The job leaves the queue before it runs, because job_unplug clears the queue while its own
    // task is still in progress.
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    UsbTask<bool> t = job();
    // The result is not used: a failed job has logged its error, and the next one still runs as
    // long as the cable stays in.
    co_await t;
  }
  co_return true;
}

UsbTask<bool> UsbHost::job_copy(std::string path) {
  CopyReport r = co_await copy_files(path);
  co_return r.ok;
}

UsbTask<bool> UsbHost::job_write(uint32_t lba, std::vector<uint8_t> data) {
  Command c = co_await write10(lba, data);
  // Two separate failures: the transport broke, or the device answered with a nonzero status.
  if (!c.transport_ok || c.status() != 0) error("WRITE(10) at block " + std::to_string(lba) + " failed");
  co_return c.transport_ok && c.status() == 0;
}

UsbTask<bool> UsbHost::job_unplug() {
  unplug();
  co_return true;
}

// ---------------------------------------------------------------- transactions

UsbTask<UsbHandshake> UsbHost::setup_packet(std::vector<uint8_t> packet) {
  // Sends the SETUP up to three times, retrying only on a timeout. `packet` must hold at least 8
  // bytes.
  const uint64_t session = session_;
  for (int strike = 0; strike < 3; strike++) {
    co_await sleep(bus_time(8));
    // The cable can be pulled during the sleep, so the session is tested before the device is
    // touched.
    if (!connected(session)) co_return UsbHandshake::Timeout;
    ++transactions_.get(board_);
    const UsbHandshake h = device_.setup(address_, packet.data());
    if (trace())
      std::fprintf(stderr, "[%12.6f s] usb host: SETUP %02X %02X %02X%02X %02X%02X %02X%02X -> %s\n",
                   to_seconds(board_.now()), packet[0], packet[1], packet[3], packet[2], packet[5], packet[4],
                   packet[7], packet[6], to_string(h));
    if (h != UsbHandshake::Timeout) {
      // SETUP itself is DATA0, so whatever follows on endpoint 0, in either direction, starts with
      // DATA1.
      toggle(0x00) = toggle(0x80) = true;
      co_return h;
    }
    ++board_.counter("host.retries");
  }
  co_return UsbHandshake::Timeout;
}

UsbTask<UsbHost::Packet> UsbHost::in_packet(uint8_t ep, Cycles deadline) {
  // Repeats the IN token until one new packet arrives or the attempt fails. A NAK is retried until
  // `deadline`, a third timeout ends the call, and a stall is returned at once for the caller to
  // clear. Timeouts add up over the whole call; a NAK between them does not reset the count.
  const uint64_t session = session_;
  int strikes = 0;
  bool slept = false;  // a NAK's retry has slept the token's bus time too
  for (;;) {
    if (!slept) co_await sleep(bus_time(0, true));
    slept = false;
    Packet p;
    if (!connected(session)) co_return p;
    ++transactions_.get(board_);
    bool data1 = false;
    // The device keeps the storage it is handed for its next packet: a spare one, so that a
    // packet's bytes are not allocated again each time.
    p.data.swap(spare_);
    p.status = device_.in(address_, ep & 0x0F, p.data, data1);
    // Without an Ack the buffer goes back to the spare slot, and the caller gets a packet with no
    // bytes.
    if (p.status != UsbHandshake::Ack) p.data.swap(spare_);
    if (p.status == UsbHandshake::Nak) {
      ++naks_.get(board_);
      // The deadline is tested after a NAK, so at least one token is sent even if it has already
      // passed.
      if (board_.now() >= deadline) co_return p;
      // The retry wait and the next token, with no resumption between (most of a copy's
      // transactions are NAKs).
      co_await Sleeps{*this, options_.nak_retry, bus_time(0, true)};
      slept = true;
      continue;
    }
    if (trace())
      std::fprintf(stderr, "[%12.6f s] usb host: IN %02X -> %s %zu bytes\n", to_seconds(board_.now()), ep,
                   to_string(p.status), p.data.size());
    if (p.status == UsbHandshake::Timeout) {
      ++board_.counter("host.retries");
      if (++strikes >= 3) co_return p;
      continue;
    }
    if (p.status == UsbHandshake::Stall) co_return p;
    // The token's share was slept before the transaction, so only the rest is charged: for 64
    // bytes 3085 - 350 = 2735 clocks, the 2 us cancelling out.
    co_await sleep(bus_time(p.data.size()) - bus_time(0, true));
    bool &t = toggle(static_cast<uint8_t>(ep | 0x80));
    if (data1 != t) {
      // USB 2.0 8.6.4: a packet with the wrong toggle repeats one already taken.
      ++board_.counter("host.toggle_mismatches");
      continue;
    }
    // Flipped only for a packet that is handed on, so a repeated one is dropped above without
    // disturbing the expected sequence.
    t = !t;
    co_return p;
  }
}

UsbTask<UsbHandshake> UsbHost::out_packet(uint8_t ep, std::vector<uint8_t> data, Cycles deadline) {
  // The OUT counterpart of in_packet, with the same limits on NAKs and timeouts. `data` is the
  // call's own copy, so each retry sends the same bytes.
  const uint64_t session = session_;
  int strikes = 0;
  bool slept = false;  // a NAK's retry has slept the packet's bus time too
  for (;;) {
    // An OUT sends its data before the device can refuse it, so a try that ends in NAK costs the
    // full packet time.
    if (!slept) co_await sleep(bus_time(data.size()));
    slept = false;
    if (!connected(session)) co_return UsbHandshake::Timeout;
    ++transactions_.get(board_);
    bool &t = toggle(ep & 0x0F);
    const UsbHandshake h = device_.out(address_, ep & 0x0F, t, data.data(), data.size());
    if (h == UsbHandshake::Nak) {
      ++naks_.get(board_);
      if (board_.now() >= deadline) co_return h;
      co_await Sleeps{*this, options_.nak_retry, bus_time(data.size())};
      slept = true;
      continue;
    }
    if (trace())
      std::fprintf(stderr, "[%12.6f s] usb host: OUT %02X %zu bytes -> %s\n", to_seconds(board_.now()), ep,
                   data.size(), to_string(h));
    if (h == UsbHandshake::Timeout) {
      ++board_.counter("host.retries");
      if (++strikes >= 3) co_return h;
      continue;
    }
    // A retry after NAK or timeout keeps the old toggle, which is how the device can tell a repeat
    // from new data when its handshake was lost.
    if (h == UsbHandshake::Ack) t = !t;
    co_return h;
  }
}

// ---------------------------------------------------------------- control transfers

UsbTask<UsbHandshake> UsbHost::setup_only(std::vector<uint8_t> packet) {
  // Pads with zeros or cuts to the 8 bytes setup_packet reads. No data or status stage follows;
  // those are left to the caller.
  packet.resize(8);
  UsbHandshake h = co_await setup_packet(packet);
  co_return h;
}

UsbTask<UsbHost::Control> UsbHost::control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                                           uint16_t wIndex, uint16_t wLength, std::vector<uint8_t> out) {
  // Runs the setup stage, the data stage if wLength is not 0, and a status stage in the opposite
  // direction. A failed stage ends the transfer with its handshake in `status`; IN data received
  // so far is kept.
  Control r;
  std::vector<uint8_t> setup = {bmRequestType,
                                bRequest,
                                static_cast<uint8_t>(wValue),
                                static_cast<uint8_t>(wValue >> 8),
                                static_cast<uint8_t>(wIndex),
                                static_cast<uint8_t>(wIndex >> 8),
                                static_cast<uint8_t>(wLength),
                                static_cast<uint8_t>(wLength >> 8)};
  r.status = co_await setup_packet(setup);
  if (r.status != UsbHandshake::Ack) co_return r;
  // One deadline covers the data and status stages together.
  const Cycles deadline = board_.now() + options_.control_timeout;
  // Before the first descriptor read the packet size is unknown, and 64, the full-speed maximum,
  // stands in.
  const size_t max0 = info_.max_packet0 ? info_.max_packet0 : 64;
  if ((bmRequestType & 0x80) && wLength > 0) {
    for (;;) {
      Packet p = co_await in_packet(0x80, deadline);
      if (p.status != UsbHandshake::Ack) {
        r.status = p.status;
        co_return r;
      }
      r.data.insert(r.data.end(), p.data.begin(), p.data.end());
      if (r.data.size() > wLength) error("control IN gave more than wLength");
      // A packet below the maximum ends the stage early: 18 bytes with a maximum of 8 arrive as 8,
      // 8 and 2.
      if (p.data.size() < max0 || r.data.size() >= wLength) break;
    }
    // The status stage is DATA1 whatever number of data packets came before it.
    toggle(0x00) = true;
    r.status = co_await out_packet(0x00, {}, deadline);
    co_return r;
  }
  if (!(bmRequestType & 0x80) && wLength > 0) {
    // The payload is made to match the announced wLength: zeros are added or the excess is cut.
    out.resize(wLength);
    for (size_t off = 0; off < out.size(); off += max0) {
      const size_t n = std::min(max0, out.size() - off);
      std::vector<uint8_t> chunk(out.begin() + static_cast<long>(off), out.begin() + static_cast<long>(off + n));
      const UsbHandshake h = co_await out_packet(0x00, chunk, deadline);
      if (h != UsbHandshake::Ack) {
        r.status = h;
        co_return r;
      }
    }
  }
  toggle(0x80) = true;
  Packet p = co_await in_packet(0x80, deadline);
  r.status = p.status;
  if (p.status == UsbHandshake::Ack && !p.data.empty()) error("status stage with data");
  co_return r;
}

UsbTask<bool> UsbHost::get_descriptor(uint8_t type, uint8_t index, uint16_t lang, uint16_t length,
                                      std::vector<uint8_t> &out) {
  // The type goes in wValue's high byte: type 2, index 0 gives 0x0200. `out` is replaced even on
  // failure, so callers must look at the result first.
  Control c = co_await control(0x80, 0x06, static_cast<uint16_t>((type << 8) | index), lang, length);
  out = c.data;
  co_return c.status == UsbHandshake::Ack;
}

UsbTask<bool> UsbHost::port_reset() {
  const uint64_t session = session_;
  co_await sleep(0);
  if (!connected(session)) co_return false;
  device_.bus_reset();
  // A reset device answers at address 0 and starts again from DATA0, so the host's address and
  // toggles must follow.
  address_ = 0;
  for (bool &t : toggles_) t = false;
  co_await sleep(options_.reset_time);
  co_await sleep(options_.reset_recovery);
  co_return true;
}

UsbTask<bool> UsbHost::address_device() {
  const uint64_t session = session_;
  const Cycles attach_deadline = board_.now() + options_.attach_timeout;
  // The device's pull-up is its sign of attachment; it is polled each millisecond until it
  // appears, the cable goes or the timeout passes.
  while (!device_.pullup()) {
    if (!connected(session) || board_.now() >= attach_deadline) {
      error("no device attached");
      co_return false;
    }
    co_await sleep(ms(1));
  }
  co_await sleep(options_.debounce);
  info_ = DeviceInfo{};
  co_await port_reset();
  std::vector<uint8_t> d;
  // With max_packet0 still 0, control() assumes 64. A device with 8-byte packets then sends one
  // that looks short and the read ends after 8 bytes, which is enough: the real size is in byte 7.
  bool ok = co_await get_descriptor(1, 0, 0, 64, d);
  if (!ok || d.size() < 8 || d[1] != 1) {
    error("first device descriptor read failed");
    co_return false;
  }
  info_.max_packet0 = d[7];
  co_await port_reset();
  Control set_address = co_await control(0x00, 0x05, options_.address, 0, 0);
  if (set_address.status != UsbHandshake::Ack) {
    error("SET_ADDRESS failed");
    co_return false;
  }
  // The switch comes after the status stage, because the device still answers that stage at
  // address 0.
  address_ = options_.address;
  co_await sleep(ms(2));  // USB 2.0 9.2.6.3
  co_return true;
}

UsbTask<bool> UsbHost::enumerate() {
  if (!co_await address_device()) co_return false;
  bool ok = co_await get_descriptor(1, 0, 0, 18, info_.device_descriptor);
  if (!ok || info_.device_descriptor.size() != 18) {
    error("device descriptor read failed");
    co_return false;
  }
  std::vector<uint8_t> head;
  // Reads the 9-byte header first, since its bytes 2 and 3 give the total length that the full
  // read below must ask for.
  ok = co_await get_descriptor(2, 0, 0, 9, head);
  if (!ok || head.size() != 9) {
    error("configuration descriptor read failed");
    co_return false;
  }
  ok = co_await get_descriptor(2, 0, 0, le16(&head[2]), info_.configuration);
  if (!ok || info_.configuration.size() != le16(&head[2])) {
    error("full configuration read failed");
    co_return false;
  }
  // The interface and its bulk endpoints.
  const auto &cfg = info_.configuration;
  // Each descriptor begins with its own length, which is the step. A length below 2 stops the
  // walk; 0 would never advance.
  for (size_t off = 0; off + 2 <= cfg.size() && cfg[off] >= 2; off += cfg[off]) {
    // Type 5 is an endpoint, and the low two attribute bits equal to 2 mean bulk. 07 05 81 02 40
    // 00 00 gives bulk IN 0x81 with 64-byte packets; a later match in the same direction replaces
    // an earlier one.
    if (cfg[off + 1] == 5 && off + 7 <= cfg.size() && (cfg[off + 3] & 3) == 2) {
      if (cfg[off + 2] & 0x80) {
        info_.bulk_in = cfg[off + 2];
        info_.bulk_in_max = le16(&cfg[off + 4]);
      } else {
        info_.bulk_out = cfg[off + 2];
        info_.bulk_out_max = le16(&cfg[off + 4]);
      }
    }
  }
  std::vector<uint8_t> langs;
  ok = co_await get_descriptor(3, 0, 0, 255, langs);
  // String 0 lists the language codes after a 2-byte header: 04 03 09 04 gives 0x0409, US English,
  // which is also the fallback.
  const uint16_t lang = (ok && langs.size() >= 4) ? le16(&langs[2]) : 0x0409;
  info_.strings.assign(1, langs);
  for (int i = 0; i < 3; i++) {
    // Bytes 14 to 16 of the device descriptor are the manufacturer, product and serial indexes; 0
    // means there is no such string.
    const uint8_t index = info_.device_descriptor[14 + i];
    if (!index) continue;
    std::vector<uint8_t> s;
    ok = co_await get_descriptor(3, index, lang, 255, s);
    std::string text = (ok && s.size() >= 2) ? utf16_to_ascii(s.data() + 2, (s.size() - 2) / 2) : std::string();
    if (i == 0) info_.manufacturer = text;
    if (i == 1) info_.product = text;
    if (i == 2) info_.serial = text;
    // Strings are stored under the device's own index, so the list may have empty gaps; slot 0
    // keeps the language table.
    if (info_.strings.size() <= index) info_.strings.resize(index + 1u);
    info_.strings[index] = s;
  }
  Control set_config = co_await control(0x00, 0x09, cfg[5], 0, 0);
  if (set_config.status != UsbHandshake::Ack) {
    error("SET_CONFIGURATION failed");
    co_return false;
  }
  // Selecting a configuration returns the endpoints to DATA0 in the device, and the host has to
  // match.
  toggle(info_.bulk_in) = toggle(info_.bulk_out) = false;
  Control lun = co_await control(0xA1, 0xFE, 0, 0, 1);
  // A device with one logical unit may stall this request, so a failure counts as highest unit 0
  // and does not end enumeration.
  info_.max_lun = (lun.status == UsbHandshake::Ack && lun.data.size() == 1) ? lun.data[0] : 0;
  info_.enumerated = true;
  co_return true;
}

// ---------------------------------------------------------------- transfers on any endpoint

UsbTask<UsbHost::Bulk> UsbHost::transfer_in(uint8_t ep, size_t length, uint16_t max_packet, Cycles deadline) {
  // Reads until `length` bytes or a short packet; a length of 0 means exactly one packet of
  // whatever size. On failure the bytes already taken are returned with the failing handshake.
  Bulk r;
  r.status = UsbHandshake::Ack;
  if (max_packet == 0) max_packet = 64;
  while (r.data.size() < length || length == 0) {
    Packet p = co_await in_packet(static_cast<uint8_t>(ep | 0x80), deadline);
    if (p.status != UsbHandshake::Ack) {
      r.status = p.status;
      break;
    }
    r.data.insert(r.data.end(), p.data.begin(), p.data.end());
    // Worked out before recycle() takes the packet's storage away.
    const bool last = p.data.size() < max_packet || length == 0;
    recycle(std::move(p.data));
    if (last) break;
  }
  r.moved = r.data.size();
  co_return r;
}

UsbTask<UsbHost::Bulk> UsbHost::transfer_out(uint8_t ep, std::vector<uint8_t> data, uint16_t max_packet,
                                             bool zero_packet, Cycles deadline) {
  Bulk r;
  r.status = UsbHandshake::Ack;
  if (max_packet == 0) max_packet = 64;
  // A transfer of whole packets ends with a zero-length one only when the caller asks
  // (URB_ZERO_PACKET); an empty transfer is one zero-length packet.
  const bool zlp = data.empty() || (zero_packet && data.size() % max_packet == 0);
  // Example with 64-byte packets and zero_packet set: 128 bytes go as 64, 64 and 0, while 100
  // bytes go as 64 and 36, the short packet being the end mark.
  for (size_t off = 0; off < data.size() || (zlp && off == data.size()); off += max_packet) {
    const size_t n = std::min<size_t>(max_packet, data.size() - off);
    std::vector<uint8_t> chunk(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + n));
    const UsbHandshake h = co_await out_packet(ep & 0x0F, chunk, deadline);
    if (h != UsbHandshake::Ack) {
      r.status = h;
      co_return r;
    }
    r.moved += n;
    if (n == 0) break;
  }
  co_return r;
}

// Changes the host's side alone; no request goes to the device, unlike clear_halt.
void UsbHost::clear_toggle(uint8_t ep) { toggle(ep) = false; }

void UsbHost::clear_toggles() {
  for (bool &t : toggles_) t = false;
}

// ---------------------------------------------------------------- bulk-only transport

UsbTask<UsbHost::Bulk> UsbHost::bulk_out(std::vector<uint8_t> data) {
  Bulk r;
  // The deadline is for the whole transfer, not for each packet. No zero-length packet is sent, so
  // empty data moves nothing and reports Ack.
  const Cycles deadline = board_.now() + options_.bulk_timeout;
  const size_t max = info_.bulk_out_max ? info_.bulk_out_max : 64;
  r.status = UsbHandshake::Ack;
  for (size_t off = 0; off < data.size(); off += max) {
    const size_t n = std::min(max, data.size() - off);
    std::vector<uint8_t> chunk(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + n));
    const UsbHandshake h = co_await out_packet(info_.bulk_out, chunk, deadline);
    if (h != UsbHandshake::Ack) {
      r.status = h;
      co_return r;
    }
    r.moved += n;
  }
  co_return r;
}

UsbTask<UsbHost::Bulk> UsbHost::bulk_in(size_t max) {
  // Ends at `max` bytes or at a short packet. Data received before a stall or timeout stays in the
  // result, and scsi() keeps it.
  Bulk r;
  const Cycles deadline = board_.now() + options_.bulk_timeout;
  const size_t maxp = info_.bulk_in_max ? info_.bulk_in_max : 64;
  r.data.reserve(std::min<size_t>(max, kReserveLimit));
  while (r.data.size() < max) {
    Packet p = co_await in_packet(info_.bulk_in, deadline);
    if (p.status != UsbHandshake::Ack) {
      r.status = p.status;
      co_return r;
    }
    r.data.insert(r.data.end(), p.data.begin(), p.data.end());
    r.moved = r.data.size();
    const bool last = p.data.size() < maxp;
    recycle(std::move(p.data));
    if (last) break;
  }
  // Packets are appended whole, so the total can pass `max`: asking for 13 and getting a 64-byte
  // packet leaves 64. It is logged, but the status remains Ack.
  if (r.data.size() > max) error("bulk IN gave more than asked (babble)");
  r.status = UsbHandshake::Ack;
  co_return r;
}

UsbTask<bool> UsbHost::clear_halt(uint8_t ep) {
  Control c = co_await control(0x02, 0x01, 0, ep, 0);
  // Clearing the halt puts the device's endpoint back to DATA0, so the host's toggle follows only
  // when the request was acknowledged.
  if (c.status == UsbHandshake::Ack) toggle(ep) = false;
  co_return c.status == UsbHandshake::Ack;
}

UsbTask<bool> UsbHost::reset_recovery() {
  ++board_.counter("host.reset_recoveries");
  // Bulk-only order: class reset first, then clear both endpoints. All three steps are tried even
  // if one fails, and the result is true only if each succeeded.
  Control c = co_await control(0x21, 0xFF, 0, 0, 0);
  const bool in = co_await clear_halt(info_.bulk_in);
  const bool out = co_await clear_halt(info_.bulk_out);
  co_return c.status == UsbHandshake::Ack && in && out;
}

std::vector<uint8_t> UsbHost::cbw(uint32_t tag, uint32_t length, bool in, std::vector<uint8_t> cdb) const {
  std::vector<uint8_t> w;
  put_le32(w, kCbwSignature);
  put_le32(w, tag);
  put_le32(w, length);
  w.push_back(in ? 0x80 : 0x00);
  w.push_back(0);  // LUN
  // The real command length is noted before the block is padded to 16 bytes. The wrapper is then 4
  // + 4 + 4 + 3 + 16 = 31 bytes.
  w.push_back(static_cast<uint8_t>(cdb.size()));
  cdb.resize(16);
  w.insert(w.end(), cdb.begin(), cdb.end());
  return w;
}

UsbTask<UsbHost::Csw> UsbHost::read_csw(uint32_t tag) {
  Bulk b = co_await bulk_in(13);
  if (b.status == UsbHandshake::Stall) {
    // BOT 5.3.3: a stall on the CSW: clear it and read the CSW once more.
    co_await clear_halt(info_.bulk_in);
    b = co_await bulk_in(13);
  }
  Csw c;
  if (b.status == UsbHandshake::Ack && b.data.size() == 13 && le32(b.data.data()) == kCswSignature) {
    c.tag = le32(&b.data[4]);
    c.residue = le32(&b.data[8]);
    c.status = b.data[12];
    // The tag must be that of the command just sent, or the status belongs to another one. Status
    // values are 0 passed, 1 failed and 2 phase error.
    c.valid = c.tag == tag && c.status <= 2;
  }
  co_return c;
}

UsbTask<UsbHost::Command> UsbHost::scsi(std::vector<uint8_t> cdb, bool in, uint32_t length,
                                        std::vector<uint8_t> out) {
  // One command in three phases: wrapper out, optional data, status in. A phase that fails other
  // than by a data stall runs reset recovery before returning, so that the next command can start
  // afresh.
  Command c;
  ++board_.counter("host.commands");
  const uint32_t tag = tag_++;
  Bulk b = co_await bulk_out(cbw(tag, length, in, cdb));
  if (b.status != UsbHandshake::Ack) {
    error("CBW not taken: " + std::string(to_string(b.status)));
    c.reset_recovery = true;
    co_await reset_recovery();
    co_return c;
  }
  if (length > 0) {
    if (in) {
      Bulk d = co_await bulk_in(length);
      c.data = std::move(d.data);
      if (d.status == UsbHandshake::Stall) {
        // A stall here is the device ending the data early, not a broken transport: the halt is
        // cleared and the status phase still tells the outcome.
        c.data_stalled = true;
        co_await clear_halt(info_.bulk_in);
      } else if (d.status != UsbHandshake::Ack) {
        error("data IN failed: " + std::string(to_string(d.status)));
        c.reset_recovery = true;
        co_await reset_recovery();
        co_return c;
      }
    } else {
      out.resize(length);
      Bulk d = co_await bulk_out(out);
      if (d.status == UsbHandshake::Stall) {
        c.data_stalled = true;
        co_await clear_halt(info_.bulk_out);
      } else if (d.status != UsbHandshake::Ack) {
        error("data OUT failed: " + std::string(to_string(d.status)));
        c.reset_recovery = true;
        co_await reset_recovery();
        co_return c;
      }
    }
  }
  c.csw = co_await read_csw(tag);
  if (!c.csw.valid || c.csw.status == 2) {
    // BOT 5.3.3.1 / 6.5: an invalid CSW or a phase error: reset recovery.
    if (!c.csw.valid) error("invalid CSW");
    c.reset_recovery = true;
    co_await reset_recovery();
  }
  // True for a failed command or a phase error too, as long as the status wrapper was well formed;
  // callers therefore test status() as well.
  c.transport_ok = c.csw.valid;
  co_return c;
}

UsbTask<UsbHost::Command> UsbHost::read10(uint32_t lba, uint16_t count) {
  // Block address in bytes 2 to 5 and count in bytes 7 and 8, both big-endian: block 0x1234 gives
  // 00 00 12 34.
  std::vector<uint8_t> cdb = {0x28, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16),
                              static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0,
                              static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), 0};
  Command c = co_await scsi(cdb, true, count * 512u);
  if (c.transport_ok && c.status() == 0) board_.counter("host.blocks_read") += count;
  co_return c;
}

UsbTask<UsbHost::Command> UsbHost::write10(uint32_t lba, std::vector<uint8_t> data) {
  // The count is in whole 512-byte blocks, and scsi() sizes the data stage from it, so `data`
  // should be a multiple of 512.
  const uint16_t count = static_cast<uint16_t>(data.size() / 512);
  std::vector<uint8_t> cdb = {0x2A, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16),
                              static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0,
                              static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), 0};
  Command c = co_await scsi(cdb, false, count * 512u, data);
  if (c.transport_ok && c.status() == 0) board_.counter("host.blocks_written") += count;
  co_return c;
}

UsbTask<bool> UsbHost::scsi_init() {
  // Named command blocks: g++ 12 cannot keep a braced list alive across co_await.
  const std::vector<uint8_t> inquiry = {0x12, 0, 0, 0, 36, 0};
  const std::vector<uint8_t> test_unit_ready = {0x00, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> request_sense = {0x03, 0, 0, 0, 18, 0};
  const std::vector<uint8_t> read_capacity = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> mode_sense = {0x1A, 0, 0x3F, 0, 192, 0};
  Command inq = co_await scsi(inquiry, true, 36);
  if (!inq.transport_ok || inq.status() != 0) {
    error("INQUIRY failed");
    co_return false;
  }
  info_.inquiry = inq.data;
  bool ready = false;
  for (int i = 0; i < 5 && !ready; i++) {
    Command tur = co_await scsi(test_unit_ready, false, 0);
    ready = tur.transport_ok && tur.status() == 0;
    // A unit often reports a pending condition after a reset; reading the sense data clears it so
    // that the next try can pass.
    if (!ready) co_await scsi(request_sense, true, 18);
  }
  if (!ready) {
    error("unit not ready");
    co_return false;
  }
  Command cap = co_await scsi(read_capacity, true, 8);
  if (!cap.transport_ok || cap.status() != 0 || cap.data.size() != 8) {
    error("READ CAPACITY failed");
    co_return false;
  }
  // READ CAPACITY gives the last block's address, not the count: 00 00 07 FF means 2048 blocks.
  info_.blocks = be32(cap.data.data()) + 1;
  info_.block_size = be32(cap.data.data() + 4);
  // The reply is not looked at, and a failure here does not stop the initialisation.
  co_await scsi(mode_sense, true, 192);
  co_return true;
}

UsbTask<bool> UsbHost::read_blocks(uint32_t lba, uint32_t count, std::vector<uint8_t> &out) {
  out.clear();
  while (count > 0) {
    // Splits the range by max_blocks_per_read, which must not be 0 or the loop would not advance.
    // With a limit of 128, 300 blocks are read as 128, 128 and 44.
    const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(count, options_.max_blocks_per_read));
    Command c = co_await read10(lba, n);
    if (!c.transport_ok || c.status() != 0 || c.data.size() != n * 512u) {
      error("READ(10) of " + std::to_string(n) + " blocks at " + std::to_string(lba) + " failed");
      // `out` keeps the blocks of the earlier commands, so its size alone does not show success.
      co_return false;
    }
    out.insert(out.end(), c.data.begin(), c.data.end());
    lba += n;
    count -= n;
  }
  co_return true;
}

// ---------------------------------------------------------------- copying files off

UsbTask<UsbHost::CopyReport> UsbHost::copy_files(std::string image_path) {
  CopyReport rep;
  rep.started = board_.now();
  // Notes the reason and logs it; the caller still has to store the report in last_copy_ and
  // return.
  auto fail = [&rep, this](std::string why) {
    rep.error = why;
    error("copy: " + why);
  };
  if (!info_.enumerated || info_.block_size != 512 || info_.blocks == 0) {
    fail("no disk");
    last_copy_ = rep;
    co_return rep;
  }
  ImageFile image(image_path, static_cast<uint64_t>(info_.blocks) * 512);
  if (image.fd < 0) {
    fail("cannot create " + image_path);
    last_copy_ = rep;
    co_return rep;
  }
  // Puts blocks at the same offset they have on the card, so the image can be read as the card's
  // volume for the parts that were copied.
  auto keep = [&image, &rep](uint32_t lba, const std::vector<uint8_t> &data) {
    rep.blocks_read += data.size() / 512;
    return image.write(static_cast<uint64_t>(lba) * 512, data.data(), data.size());
  };

  // The partition table, or a volume that starts at block 0 (no table).
  std::vector<uint8_t> b;
  if (!co_await read_blocks(0, 1, b)) {
    fail("block 0 unreadable");
    last_copy_ = rep;
    co_return rep;
  }
  keep(0, b);
  uint32_t start = 0;
  // A boot sector can end in 55 AA just as a partition table does. A jump opcode at byte 0 and 512
  // bytes per sector at offset 11 mark a volume without a table.
  const bool boot_at_0 = (b[0] == 0xEB || b[0] == 0xE9) && le16(&b[11]) == 512;
  if (b[510] == 0x55 && b[511] == 0xAA && !boot_at_0) {
    const uint8_t type = b[0x1BE + 4];
    if (type == 0) {
      fail("no partition");
      last_copy_ = rep;
      co_return rep;
    }
    // The table starts at 0x1BE; byte 4 of its first entry is the type and bytes 8 to 11 the first
    // block. The other entries are not consulted.
    start = le32(&b[0x1BE + 8]);
  }
  std::vector<uint8_t> boot;
  if (!co_await read_blocks(start, 1, boot)) {
    fail("boot sector unreadable");
    last_copy_ = rep;
    co_return rep;
  }
  if (start != 0) keep(start, boot);
  fat::Geometry g;
  const std::string problem = fat::read_boot_sector(boot.data(), info_.blocks - start, g);
  if (!problem.empty()) {
    fail(problem);
    last_copy_ = rep;
    co_return rep;
  }
  const uint32_t spc = g.sectors_per_cluster;
  const uint32_t reserved = g.reserved;
  const uint32_t fat_sectors = g.fat_sectors;
  const uint32_t root_cluster = g.root_cluster;  // FAT32 only
  const uint32_t root_sectors = g.root_sectors;
  // The geometry counts from the volume's first block, so the partition start is added to reach
  // card addresses.
  const uint32_t fat_start = start + g.fat_start();
  const uint32_t root_start = start + g.root_start();
  const uint32_t data_start = start + g.data_start();
  const uint32_t clusters = g.clusters;
  const uint32_t cluster_bytes = g.cluster_bytes();
  if (reserved > 1) {
    std::vector<uint8_t> rest;
    // Nothing below needs these sectors, so failing to read them leaves them out of the image
    // without failing the copy.
    if (co_await read_blocks(start + 1, reserved - 1, rest)) keep(start + 1, rest);
  }
  std::vector<uint8_t> fat;
  if (!co_await read_blocks(fat_start, fat_sectors, fat)) {
    fail("FAT unreadable");
    last_copy_ = rep;
    co_return rep;
  }
  keep(fat_start, fat);
  // The first `limit` clusters of a chain (fewer when it ends sooner); false on a link
  // outside the data area or a loop.
  auto chain = [&](uint32_t first, uint32_t limit, std::vector<uint32_t> &out) {
    return fat::follow_chain(g, fat.data(), fat.size(), first, limit, out) == fat::Chain::Whole;
  };
  // Reads clusters in runs of neighbours, as a disk driver merges them.
  std::vector<uint8_t> bytes;
  // This lambda is itself a coroutine and works through its captures, so it has to stay a named
  // local that outlives each task it makes.
  auto read_clusters = [&](const std::vector<uint32_t> &cl, std::vector<uint8_t> &out) -> UsbTask<bool> {
    out.clear();
    for (size_t i = 0; i < cl.size();) {
      size_t j = i + 1;
      while (j < cl.size() && cl[j] == cl[j - 1] + 1 && (j - i + 1) * spc <= options_.max_blocks_per_read) j++;
      // Data clusters are numbered from 2: with 8 sectors each, cluster 2 is at data_start and
      // cluster 5 at data_start + 24. Clusters 5, 6, 7, 10 make two runs, 5 to 7 and 10, if the
      // read limit allows.
      const uint32_t lba = data_start + (cl[i] - 2) * spc;
      std::vector<uint8_t> run;
      if (!co_await read_blocks(lba, static_cast<uint32_t>((j - i) * spc), run)) co_return false;
      keep(lba, run);
      out.insert(out.end(), run.begin(), run.end());
      i = j;
    }
    co_return true;
  };

  struct Dir {
    std::string path;
    std::vector<uint8_t> entries;
    int depth;
  };
  std::deque<Dir> dirs;
  {
    Dir root{"", {}, 0};
    // FAT32 keeps its root directory in a cluster chain; a root cluster of 0 means the fixed area
    // between the FATs and the data.
    if (root_cluster) {
      std::vector<uint32_t> cl;
      if (!chain(root_cluster, clusters, cl) || !co_await read_clusters(cl, root.entries)) {
        fail("root directory unreadable");
        last_copy_ = rep;
        co_return rep;
      }
    } else {
      if (!co_await read_blocks(root_start, root_sectors, root.entries)) {
        fail("root directory unreadable");
        last_copy_ = rep;
        co_return rep;
      }
      keep(root_start, root.entries);
    }
    dirs.push_back(std::move(root));
  }
  while (!dirs.empty()) {
    Dir dir = std::move(dirs.front());
    // Taken from the front while subdirectories join at the back, so the tree is walked level by
    // level without recursion.
    dirs.pop_front();
    const std::vector<fat::DirEntry> listing = fat::read_directory(dir.entries.data(), dir.entries.size(), g.bits);
    for (const fat::DirEntry &e : listing) {
      const std::string &name = e.name;
      const uint32_t first = e.first_cluster;
      const uint32_t size = e.size;
      const std::string path = dir.path.empty() ? name : dir.path + "/" + name;
      std::vector<uint32_t> cl;
      if (e.directory()) {
        // Bounds the walk if a damaged directory links back to one above it. Directories below
        // this depth are passed over without an error.
        if (dir.depth >= 16) continue;
        Dir sub{path, {}, dir.depth + 1};
        // A directory entry carries no usable size, so the chain is followed to its end, with the
        // volume's cluster count as the limit.
        if (!chain(first, clusters, cl) || !co_await read_clusters(cl, sub.entries)) {
          fail("directory " + path + " unreadable");
          last_copy_ = rep;
          co_return rep;
        }
        dirs.push_back(std::move(sub));
        continue;
      }
      // Rounds up: with 4096-byte clusters, 4096 bytes need 1 and 4097 need 2. An empty file needs
      // 0 and is listed without following a chain.
      const uint32_t needed = (size + cluster_bytes - 1) / cluster_bytes;
      if (needed > 0) {
        if (!chain(first, needed, cl) || cl.size() < needed) {
          fail("file " + path + ": cluster chain does not match its size");
          last_copy_ = rep;
          co_return rep;
        }
        // The bytes themselves are not used afterwards; the read matters because read_clusters
        // stores each run in the image.
        if (!co_await read_clusters(cl, bytes)) {
          fail("file " + path + " unreadable");
          last_copy_ = rep;
          co_return rep;
        }
      }
      rep.files.push_back(CopiedFile{path, size, first});
    }
  }
  rep.ok = true;
  // Set on success alone; the early returns leave it as it was.
  rep.finished = board_.now();
  last_copy_ = rep;
  co_return rep;
}

}  // namespace sim
