// A program that imports d3d11.dll statically, as deskring.exe once did: the
// witness that a DLL planted beside a program is loaded under the search
// order the planted-DLL test sets up. Test code.
#include <windows.h>
#include <d3d11.h>

#include <cstdio>

int main() {
    ID3D11Device* device = NULL;
    ID3D11DeviceContext* context = NULL;
    HRESULT hr = D3D11CreateDevice(NULL, D3D_DRIVER_TYPE_HARDWARE, NULL, 0, NULL, 0, D3D11_SDK_VERSION, &device, NULL,
                                   &context);
    printf("static_importer: D3D11CreateDevice 0x%08lx\n", (unsigned long)hr);
    if (context) context->Release();
    if (device) device->Release();
    return 0;
}
