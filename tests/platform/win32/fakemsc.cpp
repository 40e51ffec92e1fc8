// A stand-in speech library for the loader's test: each operation answers
// with its own mark, so the test sees which ordinal reached which function.
extern "C" {

__declspec(dllexport) int fake_login(const char *, const char *, const char *)
{
    return 101;
}

__declspec(dllexport) int fake_logout()
{
    return 102;
}

__declspec(dllexport) const char *fake_session_begin(const char *, const char *, int *errorCode)
{
    *errorCode = 0;
    return "session-120";
}

__declspec(dllexport) int fake_session_end(const char *, const char *)
{
    return 121;
}

__declspec(dllexport) int fake_audio_write(const char *, const void *, unsigned int byteCount, int, int *endpoint,
                                           int *recognition)
{
    *endpoint = 0;
    *recognition = 0;
    return int(byteCount) + 123;
}

__declspec(dllexport) const char *fake_result_get(const char *, int *recognition, int, int *errorCode)
{
    *recognition = 5;
    *errorCode = 0;
    return "\xe4\xbd\xa0\xe5\xa5\xbd"; // 你好
}

} // extern "C"
