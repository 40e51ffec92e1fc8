// The part of libcurl's interface the host calls (object store uploads and
// analytics delivery), each function forwarding to libcurl's own, which is
// loaded the first time one of them runs.
//
// Linked with the program, libcurl and the eighteen libraries only it brings
// (HTTP/2, IDN, LDAP, Kerberos, SSH, RTMP and their own) cost every start some
// 7 ms of dynamic linking and almost 4 MiB of relocated pages, though the
// first transfer comes long after the UI is up, if at all. Without the library every call
// fails the way libcurl reports a failed set-up: no handle, CURLE_FAILED_INIT.

// The type-checking macros would rename the variadic functions defined here.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include <dlfcn.h>

namespace {

// The run-time name of the library the headers describe.
const char kLibrary[] = "libcurl.so.4";

struct Functions
{
    CURLcode (*globalInit)(long) = nullptr;
    CURL *(*easyInit)() = nullptr;
    CURLcode (*easySetopt)(CURL *, CURLoption, ...) = nullptr;
    CURLcode (*easyGetinfo)(CURL *, CURLINFO, ...) = nullptr;
    CURLcode (*easyPerform)(CURL *) = nullptr;
    void (*easyReset)(CURL *) = nullptr;
    void (*easyCleanup)(CURL *) = nullptr;
    const char *(*easyStrerror)(CURLcode) = nullptr;
    curl_slist *(*slistAppend)(curl_slist *, const char *) = nullptr;
    void (*slistFreeAll)(curl_slist *) = nullptr;
};

template <typename Function>
bool find(void *library, const char *name, Function *&target)
{
    target = reinterpret_cast<Function *>(dlsym(library, name));
    return target != nullptr;
}

// Loaded once, by whichever thread calls first; all functions or none.
const Functions &functions()
{
    static const Functions loaded = [] {
        Functions f;
        void *library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return f;
        const bool complete = find(library, "curl_global_init", f.globalInit)
                              && find(library, "curl_easy_init", f.easyInit)
                              && find(library, "curl_easy_setopt", f.easySetopt)
                              && find(library, "curl_easy_getinfo", f.easyGetinfo)
                              && find(library, "curl_easy_perform", f.easyPerform)
                              && find(library, "curl_easy_reset", f.easyReset)
                              && find(library, "curl_easy_cleanup", f.easyCleanup)
                              && find(library, "curl_easy_strerror", f.easyStrerror)
                              && find(library, "curl_slist_append", f.slistAppend)
                              && find(library, "curl_slist_free_all", f.slistFreeAll);
        // The library stays loaded for the rest of the process either way:
        // handles may outlive any owner that could close it.
        return complete ? f : Functions();
    }();
    return loaded;
}

} // namespace

extern "C" {

CURLcode curl_global_init(long flags)
{
    const Functions &f = functions();
    return f.globalInit ? f.globalInit(flags) : CURLE_FAILED_INIT;
}

CURL *curl_easy_init(void)
{
    const Functions &f = functions();
    return f.easyInit ? f.easyInit() : nullptr;
}

// Every option takes one argument, whose type the option's number range
// gives; it is passed on as that type.
CURLcode curl_easy_setopt(CURL *curl, CURLoption option, ...)
{
    const Functions &f = functions();
    if (!f.easySetopt)
        return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, option);
    CURLcode code;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        code = f.easySetopt(curl, option, va_arg(arguments, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        code = f.easySetopt(curl, option, va_arg(arguments, void *));
    else if (option < CURLOPTTYPE_OFF_T)
        code = f.easySetopt(curl, option, va_arg(arguments, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        code = f.easySetopt(curl, option, va_arg(arguments, curl_off_t));
    else
        code = f.easySetopt(curl, option, va_arg(arguments, void *));
    va_end(arguments);
    return code;
}

// Every item is read through a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL *curl, CURLINFO info, ...)
{
    const Functions &f = functions();
    if (!f.easyGetinfo)
        return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, info);
    void *target = va_arg(arguments, void *);
    va_end(arguments);
    return f.easyGetinfo(curl, info, target);
}

CURLcode curl_easy_perform(CURL *curl)
{
    const Functions &f = functions();
    return f.easyPerform ? f.easyPerform(curl) : CURLE_FAILED_INIT;
}

void curl_easy_reset(CURL *curl)
{
    const Functions &f = functions();
    if (f.easyReset)
        f.easyReset(curl);
}

void curl_easy_cleanup(CURL *curl)
{
    const Functions &f = functions();
    if (f.easyCleanup)
        f.easyCleanup(curl);
}

const char *curl_easy_strerror(CURLcode code)
{
    const Functions &f = functions();
    return f.easyStrerror ? f.easyStrerror(code) : "libcurl could not be loaded";
}

curl_slist *curl_slist_append(curl_slist *list, const char *text)
{
    const Functions &f = functions();
    return f.slistAppend ? f.slistAppend(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist *list)
{
    const Functions &f = functions();
    if (f.slistFreeAll)
        f.slistFreeAll(list);
}

} // extern "C"
