// What every COM object of the server shares: the module's object count, the type
// library, error information, string and truth-value conversions, and IDispatch served
// from the type library over one or more dual interfaces.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <functional>
#include <vector>

#include "Lumorand2DLLServer_h.h"
#include "server/core/types.h"

namespace lrd::com {

using lrd::server::RuntimeError;
using lrd::server::WString;

// Live objects and server locks; DllCanUnloadNow answers from it.
extern LONG gLiveObjects;
HMODULE Module();
// The type library embedded in the DLL, loaded once.
ITypeLib* TypeLibrary();
ITypeInfo* TypeInfoOf(REFIID iid);

BSTR ToBstr(const WString& text);
WString FromBstr(BSTR text);

// Runs a call of the core; a RuntimeError becomes the error information of the calling
// thread and the failing result: collection errors keep their number as the result,
// other runtime errors take the automation runtime's form 0x800A0000 + number.
HRESULT Guard(REFIID iid, const std::function<void()>& call);

// A private interface through which the server recognises its own objects among the
// interface pointers a client hands back to it.
// {0D3C3A51-0A0B-4F0E-9B1A-5B5D2F6E7A10}
extern const IID IID_ILrdPeer;
struct ILrdPeer : public IUnknown {
  virtual void* STDMETHODCALLTYPE CoreObject() = 0;
};

// IDispatch over the dual interfaces of one object: the default interface's members keep
// their identifiers; the members of further interfaces are told apart by a high word.
class MultiDispatch {
 public:
  void Add(REFIID iid, IDispatch* face);
  HRESULT GetTypeInfo(UINT index, ITypeInfo** info);
  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids);
  HRESULT Invoke(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepinfo, UINT* argError);

 private:
  struct Face {
    ITypeInfo* info;
    IDispatch* face;
  };
  std::vector<Face> faces_;
};

}  // namespace lrd::com
