// Takes the instance lock of the path it is given, says "held <pid>" or
// "taken <pid>" on standard output, then keeps what it has until its
// standard input ends or it is killed.
#include "platform/instancelock/WinInstanceMutex.h"

#include <windows.h>

#include <string>

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2)
        return 2;
    platform::WinInstanceMutex lock;
    const auto claim = lock.claim(argv[1]);
    std::string line;
    if (claim == platform::WinInstanceMutex::Claim::Held)
        line = "held ";
    else if (claim == platform::WinInstanceMutex::Claim::TakenElsewhere)
        line = "taken ";
    else
        line = "failed ";
    line += std::to_string(lock.ownerPid()) + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), DWORD(line.size()), &written, nullptr);
    char byte;
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got > 0) {
    }
    return 0;
}
