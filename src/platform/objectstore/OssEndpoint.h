#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

// Where the objects of a bucket live. A host name endpoint is addressed
// virtual-host style, https://<bucket>.<endpoint>/<key>, always over https.
// An IP address (as a local or test store has) cannot carry the bucket in its
// host name, so it is addressed path style, <scheme>://<ip:port>/<bucket>/<key>,
// and may use http.
class OssEndpoint final
{
public:
    // Parses the endpoint setting: "host", "https://host", "ip:port" or
    // "http://ip:port"; a trailing "/" is allowed. Anything else (a path, user
    // information, another scheme) gives an invalid endpoint.
    static OssEndpoint parse(const QString &text);

    // Bucket names as the store allows them: 3 to 63 lower-case letters,
    // digits and "-", neither first nor last a "-".
    static bool isValidBucketName(const QString &bucket);

    bool isValid() const { return !m_host.isEmpty(); }
    bool isPathStyle() const { return m_pathStyle; }

    // The object's address, its key percent-encoded except for "/".
    QByteArray objectUrl(const QString &bucket, const QString &key) const;

private:
    QString m_scheme;
    QString m_host; // IPv6 addresses with their brackets
    int m_port = -1;
    bool m_pathStyle = false;
};

} // namespace platform
