// Every class of the server is created by its ProgID once the server is registered (and
// by none once it is unregistered, with --absent). Prints "progids: ok" on success.
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

int main(int argc, char** argv) {
  const bool absent = argc > 1 && std::strcmp(argv[1], "--absent") == 0;
  ::CoInitialize(nullptr);
  const wchar_t* classes[] = {L"cLRDDevice",           L"cLRDDevices",     L"cLRDListener",
                              L"cLRDScanUSBForChange", L"cLRDScanForData", L"ILRDDevice",
                              L"ILRDListener",         L"ILRDDeviceEvents"};
  int failures = 0;
  for (const wchar_t* name : classes) {
    wchar_t progId[80];
    std::swprintf(progId, 80, L"Lumorand2DLLServer.%ls", name);
    CLSID clsid;
    HRESULT found = ::CLSIDFromProgID(progId, &clsid);
    if (absent) {
      if (SUCCEEDED(found)) {
        std::printf("still registered: %ls\n", progId);
        ++failures;
      }
      continue;
    }
    IDispatch* object = nullptr;
    HRESULT hr = SUCCEEDED(found) ? ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                                       reinterpret_cast<void**>(&object))
                                  : found;
    if (FAILED(hr) || object == nullptr) {
      std::printf("not created: %ls (0x%08lx)\n", progId, static_cast<unsigned long>(hr));
      ++failures;
      continue;
    }
    UINT count = 0;
    ITypeInfo* info = nullptr;
    if (FAILED(object->GetTypeInfoCount(&count)) || count != 1 || FAILED(object->GetTypeInfo(0, 0, &info))) {
      std::printf("no type information: %ls\n", progId);
      ++failures;
    }
    if (info) info->Release();
    object->Release();
  }
  ::CoUninitialize();
  if (failures) return 1;
  std::printf("progids: ok\n");
  return 0;
}
