#pragma once
// The agent library's wake-up event: an auto-reset flag built on a pipe whose
// ends are non-blocking and close-on-exec. The event is set while at least one
// byte waits in the pipe; every SetEvent adds one byte and one ClearEvent
// drains them all, so several sets before a wait count as one wake-up. A
// consumer waits on it alone (WaitForSingleObject) or puts GetReadableFd()
// into its own wait set beside its sockets.
//
// Threads: SetEvent from any thread at any time; the waiting side (SelectPipe,
// WaitForSingleObject, ClearEvent, a wait on the descriptor) belongs to one
// consumer thread; Init and UnInit to the owner. Time-outs are relative
// milliseconds.

namespace gosk_lib {

class CEvent {
public:
    // Opens nothing; the owner calls Init once and checks its result.
    CEvent() = default;
    ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    // 0 (also when already open), -1 when the pipe cannot be made, else the
    // errno of the fcntl that failed (both ends are then closed again).
    int Init();
    // Closes both ends when open; always 0.
    int UnInit();

    // 0 on success or when the pipe is full (the event is set already); else
    // the errno of the failed write.
    int SetEvent();
    // Drains the pipe: the byte count of the last, short read (0 or more), or
    // the errno of the failed read (EAGAIN when it was empty already).
    int ClearEvent();
    int GetReadableFd() const { return m_nReadFd; }

    // Waits until the pipe is readable, consuming nothing: 1 readable, 0 time
    // out (or a broken wait that was healed), -1 readiness reported without
    // this descriptor, -2 the pipe could not be made anew after a broken wait.
    int SelectPipe(unsigned int timeoutMs);
    // SelectPipe, and on a wake-up ClearEvent and 1; else SelectPipe's result.
    int WaitForSingleObject(unsigned int timeoutMs);

private:
    bool m_bInit = false;
    int m_nReadFd = -1;
    int m_nWriteFd = -1;
};

}  // namespace gosk_lib
