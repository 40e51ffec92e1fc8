#pragma once

#include "platform/objectstore/ObjectStore.h"
#include "platform/objectstore/OssEndpoint.h"

namespace platform {

// The object store client over libcurl (transport) and OpenSSL (signing).
// libcurl's global set-up runs once per process on first use, under
// std::call_once, and is never torn down while the process runs: set-up and
// tear-down around each upload would race between an upload on the GUI
// thread and one on a pool thread.
class CurlObjectStore final : public ObjectStore
{
public:
    CurlObjectStore(const QString &endpoint, const ObjectStoreCredentials &credentials);

    ObjectStoreResult putObject(const QString &bucket, const QString &key,
                                const QString &filePath) override;
    QString presignedGetUrl(const QString &bucket, const QString &key,
                            const QDateTime &expires) const override;

    // Runs libcurl's global set-up if it has not run yet; safe on any thread.
    static void ensureGlobalSetUp();

private:
    // Whether the request can be made at all, before anything is sent.
    Result<void, ObjectStoreError> checkTarget(const QString &bucket, const QString &key) const;

    OssEndpoint m_endpoint;
    ObjectStoreCredentials m_credentials;
};

} // namespace platform
