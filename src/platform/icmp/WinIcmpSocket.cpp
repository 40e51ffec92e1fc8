// Windows implementation of IcmpSocket.h over the system's ICMP helper
// functions (IcmpCreateFile, IcmpSendEcho2 of iphlpapi), which need no
// administrator rights. The system sends each echo request, owns its
// identifier and matches the reply, so this socket is of the datagram kind:
// it passes back only replies to its own requests, without the IP header,
// with the TTL beside them. Every request runs asynchronously and signals an
// event of its own when its reply (or the request's own timeout) has come;
// the reply is then given back as the ICMP echo reply message a socket would
// have received, with the identifier and sequence of the request.
#include "platform/icmp/IcmpSocket.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <cstring>
#include <deque>
#include <memory>
#include <new>

namespace platform {

namespace {

constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr size_t kIcmpHeaderSize = 8;
// The system gives up on a request after this long; the probe waits less.
constexpr DWORD kRequestTimeoutMs = 4000;
// Requests whose replies have not been taken yet, at most (a wait watches at
// most MAXIMUM_WAIT_OBJECTS events).
constexpr size_t kMaxPending = 16;
constexpr size_t kMaxMessage = 65500;
// The asynchronous call keeps an IO_STATUS_BLOCK (two pointers' worth) in
// the reply buffer too.
constexpr size_t kStatusBlockRoom = 2 * sizeof(void *) + 64;

struct PendingEcho
{
    HANDLE event = nullptr;
    uint8_t header[kIcmpHeaderSize] = {};
    DWORD replySize = 0;
    std::unique_ptr<uint8_t[]> reply;

    ~PendingEcho()
    {
        if (event)
            CloseHandle(event);
    }
};

int lastError()
{
    const DWORD error = GetLastError();
    return error ? -int(error & 0x7FFFFFFF) : -int(ERROR_GEN_FAILURE);
}

uint16_t checksum(const uint8_t *data, size_t length)
{
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2) {
        uint16_t word;
        std::memcpy(&word, data + i, sizeof word);
        sum += word;
    }
    if (i < length) {
        const uint8_t last[2] = {data[i], 0};
        uint16_t word;
        std::memcpy(&word, last, sizeof word);
        sum += word;
    }
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return uint16_t(~sum & 0xFFFF);
}

} // namespace

struct IcmpSocket
{
    HANDLE icmp = INVALID_HANDLE_VALUE;
    std::deque<std::unique_ptr<PendingEcho>> pending; // in the order sent
};

int icmpSocketOpen(IcmpSocket **socket)
{
    *socket = nullptr;
    const HANDLE icmp = IcmpCreateFile();
    if (icmp == INVALID_HANDLE_VALUE)
        return lastError();
    auto *opened = new (std::nothrow) IcmpSocket;
    if (!opened) {
        IcmpCloseHandle(icmp);
        return -int(ERROR_NOT_ENOUGH_MEMORY);
    }
    opened->icmp = icmp;
    *socket = opened;
    return 0;
}

IcmpSocketKind icmpSocketKind(const IcmpSocket *)
{
    return IcmpSocketKind::Datagram;
}

uint16_t icmpProcessIdentifier()
{
    return uint16_t(GetCurrentProcessId() & 0xFFFF);
}

uint32_t icmpAddressFromText(const char *text)
{
    // Four decimal parts of 0 to 255, nothing else.
    uint8_t parts[4] = {};
    const char *at = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *at++ != '.')
            return 0xFFFFFFFFu;
        unsigned value = 0;
        int digits = 0;
        while (*at >= '0' && *at <= '9' && digits < 4) {
            value = value * 10 + unsigned(*at++ - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return 0xFFFFFFFFu;
        parts[part] = uint8_t(value);
    }
    if (*at != '\0')
        return 0xFFFFFFFFu;
    uint32_t address;
    std::memcpy(&address, parts, sizeof address); // network order: as written
    return address;
}

int icmpSocketSend(IcmpSocket *socket, uint32_t address, const uint8_t *message, size_t length)
{
    // The system builds the header itself; only echo requests can be sent.
    if (length < kIcmpHeaderSize || length > kMaxMessage || message[0] != kEchoRequest || message[1] != 0)
        return -int(ERROR_INVALID_PARAMETER);
    if (socket->pending.size() >= kMaxPending)
        return -int(ERROR_TOO_MANY_CMDS);
    auto echo = std::unique_ptr<PendingEcho>(new (std::nothrow) PendingEcho);
    if (!echo)
        return -int(ERROR_NOT_ENOUGH_MEMORY);
    const size_t dataLength = length - kIcmpHeaderSize;
    // A reply, its data, room for an ICMP error's data and the status block.
    echo->replySize = DWORD(sizeof(ICMP_ECHO_REPLY) + dataLength + 8 + kStatusBlockRoom);
    echo->reply.reset(new (std::nothrow) uint8_t[echo->replySize]);
    echo->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!echo->reply || !echo->event)
        return -int(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(echo->header, message, kIcmpHeaderSize);
    const DWORD sent = IcmpSendEcho2(socket->icmp, echo->event, nullptr, nullptr, address,
                                     const_cast<uint8_t *>(message + kIcmpHeaderSize), WORD(dataLength), nullptr,
                                     echo->reply.get(), echo->replySize, kRequestTimeoutMs);
    if (sent == 0) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING)
            return error ? -int(error & 0x7FFFFFFF) : -int(ERROR_GEN_FAILURE);
    } else {
        SetEvent(echo->event); // answered at once
    }
    socket->pending.push_back(std::move(echo));
    return 0;
}

int icmpSocketWait(IcmpSocket *socket, uint32_t timeoutMs)
{
    if (socket->pending.empty()) {
        Sleep(timeoutMs);
        return 0;
    }
    HANDLE events[kMaxPending];
    DWORD count = 0;
    for (const auto &echo : socket->pending)
        events[count++] = echo->event;
    const DWORD ready = WaitForMultipleObjects(count, events, FALSE, timeoutMs);
    if (ready == WAIT_TIMEOUT)
        return 0;
    if (ready >= WAIT_OBJECT_0 && ready < WAIT_OBJECT_0 + count)
        return 1;
    return lastError();
}

int icmpSocketReceive(IcmpSocket *socket, uint8_t *buffer, size_t capacity, IcmpDatagram *datagram)
{
    for (auto it = socket->pending.begin(); it != socket->pending.end(); ++it) {
        PendingEcho &echo = **it;
        if (WaitForSingleObject(echo.event, 0) != WAIT_OBJECT_0)
            continue;
        const std::unique_ptr<PendingEcho> done = std::move(*it);
        socket->pending.erase(it);
        // A timeout or an ICMP error instead of the reply: nothing to take.
        if (IcmpParseReplies(done->reply.get(), done->replySize) == 0)
            return 0;
        const auto *reply = reinterpret_cast<const ICMP_ECHO_REPLY *>(done->reply.get());
        if (reply->Status != IP_SUCCESS)
            return 0;
        const uint8_t *data = static_cast<const uint8_t *>(reply->Data);
        const uint8_t *bufferEnd = done->reply.get() + done->replySize;
        size_t dataLength = reply->DataSize;
        if (!data || data < done->reply.get() || data > bufferEnd || size_t(bufferEnd - data) < dataLength)
            dataLength = 0;
        const size_t total = kIcmpHeaderSize + dataLength;
        uint8_t *message = new (std::nothrow) uint8_t[total];
        if (!message)
            return -int(ERROR_NOT_ENOUGH_MEMORY);
        std::memcpy(message, done->header, kIcmpHeaderSize);
        message[0] = kEchoReply;
        message[1] = 0;
        message[2] = message[3] = 0;
        if (dataLength > 0)
            std::memcpy(message + kIcmpHeaderSize, data, dataLength);
        const uint16_t sum = checksum(message, total);
        std::memcpy(message + 2, &sum, sizeof sum);
        const size_t kept = total < capacity ? total : capacity;
        std::memcpy(buffer, message, kept);
        delete[] message;
        datagram->length = kept;
        datagram->ttl = reply->Options.Ttl;
        return 1;
    }
    return 0;
}

void icmpSocketClose(IcmpSocket *socket)
{
    if (!socket)
        return;
    // The system writes each reply into its buffer until the request's event
    // is signalled, which its own timeout bounds: only then may it go.
    for (const auto &echo : socket->pending)
        WaitForSingleObject(echo->event, kRequestTimeoutMs + 1000);
    IcmpCloseHandle(socket->icmp);
    delete socket;
}

} // namespace platform
