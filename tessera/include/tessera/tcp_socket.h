#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>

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

protected:
  // The last step of setup for one candidate address: connect or bind.
  virtual bool open(int socket_fd, struct sockaddr* address, size_t address_len);
  virtual void setOptions(int socket_fd);

  bool setup(const std::string& host, int port);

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
  // Shared by every call that uses the descriptor, exclusive for closing it.
  mutable std::shared_mutex descriptor_mutex_;
};
