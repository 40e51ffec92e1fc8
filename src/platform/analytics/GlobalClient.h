#pragma once

#include "platform/analytics/Client.h"

#include <memory>

namespace platform::analytics {

// The one client of the process, as the host drives it: initialise creates
// it unless one exists, shutdown releases it, and every other operation does
// nothing while there is none.
//
// An operation holds the client it started with until it returns, so a call
// from another thread still running when shutdown releases the client never
// works on a destroyed object: the client it holds has stopped and ignores
// it.
class GlobalClient final
{
public:
    // False, creating nothing, when the distinct id is not valid; true and
    // unchanged when a client exists already.
    static bool initialise(const ClientOptions &options);
    static void registerSuperProperties(const Properties &properties);
    static bool track(const std::string &event, const Properties &properties);
    static void requestDelivery();
    static bool flush();
    static bool login(const std::string &userId);
    static bool trackInstallation(const std::string &event, const Properties &properties);
    static void shutdown();

    // The client now, or null (tests, the console).
    static std::shared_ptr<Client> current();
};

} // namespace platform::analytics
