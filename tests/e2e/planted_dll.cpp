// A DLL planted beside a program under the name of a system library
// (d3d11.dll, dxgi.dll): when it is loaded into a process its entry point
// writes one line to standard error and appends its own path to the file
// named by PLANTED_MARKER. Test code.
#include <windows.h>

#include <cstring>

static void planted_say(HINSTANCE self) {
    char path[MAX_PATH] = "";
    GetModuleFileNameA(self, path, sizeof path);
    char line[MAX_PATH + 64] = "planted: loaded ";
    strncat(line, path, sizeof line - strlen(line) - 2);
    strcat(line, "\n");
    DWORD n = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, (DWORD)strlen(line), &n, NULL);
    char marker[MAX_PATH] = "";
    if (GetEnvironmentVariableA("PLANTED_MARKER", marker, sizeof marker) == 0) return;
    HANDLE f = CreateFileA(marker, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE) return;
    WriteFile(f, line, (DWORD)strlen(line), &n, NULL);
    CloseHandle(f);
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) planted_say(self);
    return TRUE;
}

// What a program that imports d3d11.dll by name needs to find in it.
extern "C" __declspec(dllexport) HRESULT WINAPI D3D11CreateDevice(void*, int, HMODULE, UINT, const void*, UINT, UINT,
                                                                 void**, void*, void**) {
    return E_FAIL;
}
