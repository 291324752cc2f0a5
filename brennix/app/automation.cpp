#include "brennix/app/automation.h"

#include <algorithm>
#include <new>
#include <vector>


const CLSID CLSID_BrennixApplication = {
    0xf069228f, 0xf218, 0x4818, {0x98, 0xfa, 0x8f, 0x4e, 0xfc, 0x90, 0x4b, 0x16}};
const IID DIID_IBrennixApplication = {
    0xd8638895, 0x38d7, 0x4f7d, {0xb1, 0xc4, 0x8b, 0xb6, 0xcd, 0x9c, 0x3c, 0xf7}};

namespace {

// Process-wide state of the server (main thread only).
// between the dialog's construction and destruction
IAutomationWindow* mainDialog = nullptr;
bool dialogGone = false;            // the dialog was destroyed: the program is ending
// Every living object, oldest first; the dialog's proxy is the newest. A client may make
// several objects from the one factory it was given.
std::vector<CBrennixDlgAutoProxy*> liveProxies;
CBrennixDlgAutoProxy* dialogProxy = nullptr;  // the proxy the dialog was last given
LONG appLocks = 0;
bool startedByClient = false;  // the factory was registered as running
DWORD factoryCookie = 0;
bool factoryRegistered = false;

void PointDialogAt(IAutomationWindow* dialog, CBrennixDlgAutoProxy* proxy) {
  dialogProxy = proxy;
  dialog->SetAutomationProxy(proxy);
}

void PointDialogAtNewestProxy(IAutomationWindow* dialog) {
  PointDialogAt(dialog, liveProxies.empty() ? nullptr : liveProxies.back());
}

LONG SetDefaultValue(HKEY root, const std::wstring& keyPath, const std::wstring& value) {
  HKEY key = nullptr;
  LONG rc = ::RegCreateKeyExW(root, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = ::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
  return rc;
}

}  // namespace

// The class factory: one static object for the life of the process, so its reference count
// does not decide its life.
class CBrennixClassFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid,
                                           void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (dialogGone) return CO_E_SERVER_STOPPING;
    CBrennixDlgAutoProxy* proxy = new (std::nothrow) CBrennixDlgAutoProxy();
    if (!proxy) return E_OUTOFMEMORY;
    // An interface the object lacks leaves it without references: its release then undoes
    // the creation (and may end a copy that only this client wanted).
    HRESULT hr = proxy->QueryInterface(riid, object);
    proxy->Release();
    return hr;
  }

  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      AutomationLockApp();
    } else {
      AutomationUnlockApp();
    }
    return S_OK;
  }
};

namespace {
CBrennixClassFactory theClassFactory;
}  // namespace

CBrennixDlgAutoProxy::CBrennixDlgAutoProxy() {
  AutomationLockApp();
  m_dialog = mainDialog;
  liveProxies.push_back(this);
  if (m_dialog) PointDialogAt(m_dialog, this);
}

CBrennixDlgAutoProxy::~CBrennixDlgAutoProxy() {
  liveProxies.erase(std::remove(liveProxies.begin(), liveProxies.end(), this), liveProxies.end());
  // Another object of the same client still keeps the window from closing by its title bar.
  if (m_dialog && dialogProxy == this) PointDialogAtNewestProxy(m_dialog);
  AutomationUnlockApp();
}

void CBrennixDlgAutoProxy::DialogCreated(IAutomationWindow* dialog) {
  mainDialog = dialog;
  dialogGone = false;
  for (CBrennixDlgAutoProxy* proxy : liveProxies) proxy->m_dialog = dialog;
  PointDialogAtNewestProxy(dialog);
}

void CBrennixDlgAutoProxy::DialogDestroyed(IAutomationWindow* dialog) {
  for (CBrennixDlgAutoProxy* proxy : liveProxies) {
    if (proxy->m_dialog == dialog) proxy->m_dialog = nullptr;
  }
  PointDialogAt(dialog, nullptr);
  if (mainDialog == dialog) {
    mainDialog = nullptr;
    dialogGone = true;
  }
}

HRESULT STDMETHODCALLTYPE CBrennixDlgAutoProxy::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
      IsEqualIID(riid, DIID_IBrennixApplication)) {
    *object = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CBrennixDlgAutoProxy::AddRef() { return ++m_refs; }

ULONG STDMETHODCALLTYPE CBrennixDlgAutoProxy::Release() {
  const ULONG refs = --m_refs;
  if (refs == 0) delete this;
  return refs;
}

HRESULT STDMETHODCALLTYPE CBrennixDlgAutoProxy::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CBrennixDlgAutoProxy::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  return DISP_E_BADINDEX;
}

HRESULT STDMETHODCALLTYPE CBrennixDlgAutoProxy::GetIDsOfNames(REFIID riid, LPOLESTR*, UINT count,
                                                              LCID, DISPID* ids) {
  if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (count == 0) return S_OK;
  if (!ids) return E_POINTER;
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

HRESULT STDMETHODCALLTYPE CBrennixDlgAutoProxy::Invoke(DISPID, REFIID riid, LCID, WORD,
                                                       DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                                       UINT*) {
  if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  return DISP_E_MEMBERNOTFOUND;
}

void AutomationLockApp() { ++appLocks; }

void AutomationUnlockApp() {
  if (appLocks == 0) return;
  // The copy was the client's, never the user's: when the client lets go, nobody wants it.
  if (--appLocks == 0 && startedByClient && mainDialog) mainDialog->EndForClient();
}

HRESULT RegisterAutomationFactory() {
  HRESULT hr = ::CoRegisterClassObject(CLSID_BrennixApplication, &theClassFactory,
                                       CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &factoryCookie);
  if (SUCCEEDED(hr)) {
    factoryRegistered = true;
    startedByClient = true;
  }
  return hr;
}

void RevokeAutomationFactory() {
  if (!factoryRegistered) return;
  ::CoRevokeClassObject(factoryCookie);
  factoryRegistered = false;
}

LONG WriteAutomationRegistration(HKEY root, const std::wstring& exePath) {
  const std::wstring classes = L"Software\\Classes\\";
  const std::wstring progIdKey = classes + kBrennixProgId;
  const std::wstring classKey = classes + L"CLSID\\" + kBrennixClsidText;
  const struct {
    std::wstring key;
    std::wstring value;
  } values[] = {
      {progIdKey, kBrennixProgId},
      {progIdKey + L"\\CLSID", kBrennixClsidText},
      {classKey, kBrennixProgId},
      {classKey + L"\\ProgID", kBrennixProgId},
      // Quoted, so a folder with blanks ("C:\Program Files\...") starts this program.
      {classKey + L"\\LocalServer32", L"\"" + exePath + L"\""},
  };
  for (const auto& v : values) {
    LONG rc = SetDefaultValue(root, v.key, v.value);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

std::wstring ProgramPathW() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::wstring();
    if (n < path.size()) return std::wstring(path.data(), n);
    path.resize(path.size() * 2);
  }
}
