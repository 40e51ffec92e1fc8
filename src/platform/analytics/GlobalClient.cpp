#include "platform/analytics/GlobalClient.h"

#include <mutex>

namespace platform::analytics {

namespace {

struct Slot
{
    // Serialises initialise and shutdown, so that a new client never opens
    // the staging file while the old one is still writing it.
    std::mutex lifecycle;
    std::mutex access;
    std::shared_ptr<Client> client;
};

// Never destroyed: other threads may still ask for the client while the
// process runs its static destructors.
Slot &slot()
{
    static Slot *const instance = new Slot;
    return *instance;
}

} // namespace

std::shared_ptr<Client> GlobalClient::current()
{
    Slot &s = slot();
    const std::lock_guard<std::mutex> lock(s.access);
    return s.client;
}

bool GlobalClient::initialise(const ClientOptions &options)
{
    Slot &s = slot();
    const std::lock_guard<std::mutex> lifecycle(s.lifecycle);
    if (current())
        return true;
    std::shared_ptr<Client> client = Client::create(options);
    if (!client)
        return false;
    const std::lock_guard<std::mutex> lock(s.access);
    s.client = std::move(client);
    return true;
}

void GlobalClient::registerSuperProperties(const Properties &properties)
{
    if (const std::shared_ptr<Client> client = current())
        client->registerSuperProperties(properties);
}

bool GlobalClient::track(const std::string &event, const Properties &properties)
{
    const std::shared_ptr<Client> client = current();
    return client && client->track(event, properties);
}

void GlobalClient::requestDelivery()
{
    if (const std::shared_ptr<Client> client = current())
        client->requestDelivery();
}

bool GlobalClient::flush()
{
    const std::shared_ptr<Client> client = current();
    return client && client->flush();
}

bool GlobalClient::login(const std::string &userId)
{
    const std::shared_ptr<Client> client = current();
    return client && client->login(userId);
}

bool GlobalClient::trackInstallation(const std::string &event, const Properties &properties)
{
    const std::shared_ptr<Client> client = current();
    return client && client->trackInstallation(event, properties);
}

void GlobalClient::shutdown()
{
    Slot &s = slot();
    const std::lock_guard<std::mutex> lifecycle(s.lifecycle);
    std::shared_ptr<Client> client;
    {
        const std::lock_guard<std::mutex> lock(s.access);
        client = std::move(s.client);
        s.client.reset();
    }
    if (client)
        client->shutdown();
}

} // namespace platform::analytics
