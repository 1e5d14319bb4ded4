#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "tessera/log_throttle.h"

enum class SocketState : int32_t
{
  Invalid = 0,       // no usable descriptor: initial state, and after a failed setup
  Connected = 1,     // connected client, adopted accepted connection, or bound server socket
  Disconnected = 2,  // the peer ended the connection
  Closed = 3         // this side closed the descriptor
};

// Common base of every TCP endpoint. Owns one descriptor and its state, both
// readable from any thread. Readers and writers are serialised by subclasses.
//
// Every descriptor that this class replaces is released: a candidate whose
// open failed is closed at once, and setup closes the descriptor of a
// connection that the peer ended before it creates the next one, so endless
// reconnection attempts do not leak descriptors.
//
// A descriptor is closed only once no read or write on another thread is
// still using it: a number closed under a reader could meanwhile belong to
// another socket of the process, whose bytes the reader would then take (or a
// writer send to).
class TCPSocket
{
public:
  TCPSocket();
  virtual ~TCPSocket();

  TCPSocket(const TCPSocket&) = delete;
  TCPSocket& operator=(const TCPSocket&) = delete;

  SocketState getState() const
  {
    return state_;
  }
  int getSocketFD() const
  {
    return socket_fd_;
  }

  // Adopts an already connected descriptor; false (nothing changed) while Connected.
  bool setSocketFD(int socket_fd);

  // Local IPv4 address of the connection in dotted-decimal form, or "" on failure.
  std::string getIP() const;

  // Receives at most one byte.
  bool read(char* character);
  // Receives up to buf_len bytes; a short count is normal.
  bool read(uint8_t* buf, size_t buf_len, size_t& read);
  // Sends all buf_len bytes, or fails with `written` holding what was sent.
  bool write(const uint8_t* buf, size_t buf_len, size_t& written);

  // Closes a Connected socket (state Closed); does nothing in any other state.
  // A thread blocked in read on this socket is woken and fails.
  void close();

  // Thread of setup. Why the last setup failed, in words ("Connection
  // refused", ...); empty after a success.
  const std::string& setupError() const
  {
    return setup_error_;
  }

  // Reader thread. The errno of the last receive that failed; 0 when it
  // failed because the peer ended the connection or the socket was not
  // Connected.
  int receiveError() const
  {
    return receive_error_;
  }

protected:
  // The addresses setup tries for `host` and `port`, freed by setup with
  // freeaddrinfo; false with `error` set when there are none. This one asks
  // getaddrinfo for every family, passive (the wildcard for an empty host).
  virtual bool resolveAddresses(const std::string& host, int port, struct addrinfo** result, std::string& error);
  // The last step of setup for one candidate address: connect or bind. On
  // failure the reason is errno's text unless failedBecause gave another.
  virtual bool open(int socket_fd, struct sockaddr* address, size_t address_len);
  virtual void setOptions(int socket_fd);

  // Resolves `host` (empty: every local address, shown as "*") and opens the
  // first candidate that `open` accepts. Logs the attempt and its outcome;
  // while attempts fail the same way (a caller retrying for as long as the
  // peer is away) each line is said once and then once a minute with the
  // count held back, until an attempt succeeds.
  bool setup(const std::string& host, int port);

  // For open and resolveAddresses: the reason setup reports for this failure. An
  // attempt that its caller gave up (a stop) is no fault: it is logged at
  // info level.
  void failedBecause(std::string reason, bool given_up = false)
  {
    setup_error_ = std::move(reason);
    setup_given_up_ = given_up;
  }

  // Ends a connection that can no longer be used (a receive error, a silent
  // link, lost framing): Connected becomes Disconnected and the descriptor
  // is released. False, changing nothing, when the state is no longer
  // Connected: a close from another thread (a stop) has come first and wins.
  bool dropConnection();

  // setOptions on the current descriptor, if there is one.
  void reapplyOptions();

  // Releases the descriptor whatever the state, leaving `state`. For a
  // connection that the peer ended, or whose framing can no longer be trusted.
  void release(SocketState state);

private:
  void closeDescriptor();
  // Runs `use` with the descriptor (-1 when there is none), which stays open
  // until `use` returns.
  template <typename Use>
  auto withDescriptor(Use use) const;

  std::atomic<int> socket_fd_;
  std::atomic<SocketState> state_;
  std::string setup_error_;
  bool setup_given_up_ = false;
  // Thread of setup: its lines, as attempts repeat while the peer is away.
  LogThrottle setup_log_{ LogThrottle::RETRY_PERIOD };
  int receive_error_ = 0;
  // Shared by every call that uses the descriptor, exclusive for closing it.
  mutable std::shared_mutex descriptor_mutex_;
};
