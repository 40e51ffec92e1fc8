#pragma once

#include <string>

namespace platform::analytics {

// The seam between the client and the network: one POST of a batch body.
class HttpTransport
{
public:
    struct Result
    {
        // False when no request could be made at all (the message is out
        // already); nothing else then applies.
        bool attempted = false;
        // True when an answer came; status is its code.
        bool answered = false;
        long status = 0;
        // The answer's body, or the transport's error text when none came.
        std::string text;

        bool delivered() const { return answered && status == 200; }
    };

    virtual ~HttpTransport() = default;
    virtual Result post(const std::string &url, const std::string &body) = 0;
};

} // namespace platform::analytics
