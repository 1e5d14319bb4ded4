// The floor of the node's own receiving path: a bare process that reads the
// realtime stream of a simulator started with --tag-realtime the way the node
// reads it (the length, then the body, the latency options set again after
// every receive), allocates one object per packet and hands it to a second
// thread through the same blocking queue with the same 8 ms wait. The second
// thread records when each tagged packet arrived there; the times go to a
// file on SIGINT or SIGTERM.
//
//   bare_stream_reader <address> <out-file>
//
// Nothing of ROS runs here: what it costs is what receiving and one thread
// hand-off cost, with no decoding and no publishing.
#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <readerwriterqueue/readerwriterqueue.h>

#include "tagged_times.h"

namespace
{
constexpr int REALTIME_PORT = 30003;
constexpr size_t RESERVED_SAMPLES = 1 << 20;
// The simulator's tag is the last joint's actual current: behind the length,
// the time and seven arrays of six doubles, in every realtime layout.
constexpr size_t TAG_OFFSET = 4 + 8 + 7 * 48 + 5 * 8;

volatile sig_atomic_t g_stop = 0;

void onSignal(int)
{
  g_stop = 1;
}

void setLatencyOptions(int fd)
{
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
}

bool receiveFully(int fd, uint8_t* buf, size_t len)
{
  size_t got = 0;
  while (got < len)
  {
    ssize_t n = recv(fd, buf + got, len - got, 0);
    if (n <= 0)
      return false;
    setLatencyOptions(fd);
    got += static_cast<size_t>(n);
  }
  return true;
}

// One packet into `buf`; false at the end of the stream, on a signal or on a
// packet the buffer cannot hold.
bool receivePacket(int fd, uint8_t* buf, size_t capacity, size_t& length)
{
  uint32_t be_length = 0;
  if (!receiveFully(fd, buf, 4))
    return false;
  std::memcpy(&be_length, buf, 4);
  length = be32toh(be_length);
  return length >= 4 + TAG_OFFSET + 8 && length < capacity && receiveFully(fd, buf + 4, length - 4);
}

uint64_t tagOf(const uint8_t* packet)
{
  uint64_t bits = 0;
  std::memcpy(&bits, packet + TAG_OFFSET, sizeof(bits));
  bits = be64toh(bits);
  double value = 0;
  std::memcpy(&value, &bits, sizeof(value));
  return value >= 1.0 ? static_cast<uint64_t>(value) : 0;
}

int connectTo(const char* address)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(REALTIME_PORT);
  if (inet_pton(AF_INET, address, &a.sin_addr) != 1)
    return -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
  {
    close(fd);
    return -1;
  }
  setLatencyOptions(fd);
  return fd;
}
}  // namespace

int main(int argc, char** argv)
{
  if (argc != 3)
  {
    std::fprintf(stderr, "usage: bare_stream_reader <address> <out-file>\n");
    return 2;
  }
  // No SA_RESTART: a signal ends the blocking receive.
  struct sigaction action
  {
  };
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  int fd = connectTo(argv[1]);
  if (fd < 0)
  {
    std::fprintf(stderr, "bare_stream_reader: cannot connect to %s:%d\n", argv[1], REALTIME_PORT);
    return 1;
  }
  std::printf("bare_stream_reader receiving\n");
  std::fflush(stdout);

  moodycamel::BlockingReaderWriterQueue<std::unique_ptr<uint64_t>, 512> queue(32);
  std::atomic<bool> running{ true };
  std::vector<tessera_bench::TaggedTime> arrived;
  arrived.reserve(RESERVED_SAMPLES);
  std::thread consumer([&] {
    std::unique_ptr<uint64_t> tag;
    while (running)
    {
      if (!queue.wait_dequeue_timed(tag, std::chrono::milliseconds(8)))
        continue;
      const double now = tessera_bench::monotonicSeconds();
      std::shared_ptr<uint64_t> shared(std::move(tag));
      if (*shared != 0 && arrived.size() < RESERVED_SAMPLES)
        arrived.push_back({ *shared, now });
    }
  });

  uint8_t buf[4096];
  size_t length = 0;
  while (!g_stop && receivePacket(fd, buf, sizeof(buf), length))
    queue.try_enqueue(std::make_unique<uint64_t>(tagOf(buf)));
  running = false;
  consumer.join();
  close(fd);
  if (!tessera_bench::writeTaggedTimes(argv[2], arrived))
  {
    std::fprintf(stderr, "bare_stream_reader: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
