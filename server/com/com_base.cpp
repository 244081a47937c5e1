#include "com_base.h"

#include <map>
#include <string>

namespace lrd::com {

LONG gLiveObjects = 0;

const IID IID_ILrdPeer = {0x0D3C3A51, 0x0A0B, 0x4F0E, {0x9B, 0x1A, 0x5B, 0x5D, 0x2F, 0x6E, 0x7A, 0x10}};

HMODULE Module() {
  static HMODULE module = [] {
    HMODULE m = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&Module), &m);
    return m;
  }();
  return module;
}

ITypeLib* TypeLibrary() {
  static ITypeLib* library = [] {
    wchar_t path[MAX_PATH];
    ::GetModuleFileNameW(Module(), path, MAX_PATH);
    ITypeLib* lib = nullptr;
    ::LoadTypeLibEx(path, REGKIND_NONE, &lib);  // the embedded resource
    return lib;
  }();
  return library;
}

ITypeInfo* TypeInfoOf(REFIID iid) {
  static std::map<std::string, ITypeInfo*> cache;
  std::string key(reinterpret_cast<const char*>(&iid), sizeof(IID));
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  ITypeInfo* info = nullptr;
  if (ITypeLib* lib = TypeLibrary()) lib->GetTypeInfoOfGuid(iid, &info);
  cache[key] = info;
  return info;
}

BSTR ToBstr(const WString& text) {
  return ::SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size()));
}

WString FromBstr(BSTR text) {
  if (text == nullptr) return {};
  return WString(reinterpret_cast<const char16_t*>(text), ::SysStringLen(text));
}

HRESULT Guard(REFIID iid, const std::function<void()>& call) {
  try {
    call();
    return S_OK;
  } catch (const RuntimeError& e) {
    ICreateErrorInfo* create = nullptr;
    if (SUCCEEDED(::CreateErrorInfo(&create))) {
      create->SetGUID(iid);
      BSTR source = ToBstr(e.source);
      BSTR description = ToBstr(e.description);
      create->SetSource(source);
      create->SetDescription(description);
      ::SysFreeString(source);
      ::SysFreeString(description);
      IErrorInfo* info = nullptr;
      if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
        ::SetErrorInfo(0, info);
        info->Release();
      }
      create->Release();
    }
    uint32_t number = static_cast<uint32_t>(e.number);
    return static_cast<HRESULT>((number & 0x80000000u) ? number : (0x800A0000u | (number & 0xFFFFu)));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

void MultiDispatch::Add(REFIID iid, IDispatch* face) { faces_.push_back({TypeInfoOf(iid), face}); }

HRESULT MultiDispatch::GetTypeInfo(UINT index, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  if (faces_.empty() || faces_[0].info == nullptr) return TYPE_E_ELEMENTNOTFOUND;
  faces_[0].info->AddRef();
  *info = faces_[0].info;
  return S_OK;
}

HRESULT MultiDispatch::GetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) {
  for (size_t k = 0; k < faces_.size(); ++k) {
    if (faces_[k].info == nullptr) continue;
    if (SUCCEEDED(faces_[k].info->GetIDsOfNames(names, count, ids))) {
      if (k > 0 && ids[0] > 0) ids[0] += static_cast<DISPID>(k << 16);
      return S_OK;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

HRESULT MultiDispatch::Invoke(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepinfo,
                              UINT* argError) {
  size_t k = id > 0 ? static_cast<size_t>(id) >> 16 : 0;
  if (k >= faces_.size() || faces_[k].info == nullptr) return DISP_E_MEMBERNOTFOUND;
  DISPID local = id > 0 ? (id & 0xFFFF) : id;
  HRESULT hr = faces_[k].info->Invoke(faces_[k].face, local, flags, params, result, excepinfo, argError);
  // Script clients assign objects with Set, which puts by reference; the object
  // properties here are plain puts.
  if (FAILED(hr) && (flags & DISPATCH_PROPERTYPUTREF)) {
    hr = faces_[k].info->Invoke(faces_[k].face, local, DISPATCH_PROPERTYPUT, params, result, excepinfo, argError);
  }
  return hr;
}

}  // namespace lrd::com
