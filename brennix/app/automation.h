// The flash utility's automation server, written on plain component object services: the
// object "Brennix.Application" (CBrennixDlgAutoProxy), its class factory, the application lock
// and the registration. Another program creates the object to start a copy of Brennix and hold
// it open; the object has no methods or properties of its own.
//
// Life of a copy that a client started (command line "-Embedding" or "/Automation"): the
// factory is registered as running before the main dialog opens, every client creation is
// served by a new copy (single use), and the copy ends when the client releases its last object
// (or its last server lock). While the client holds the object, the title bar's close button
// only hides the window; the Close button and Escape still end the copy, and the client's
// further calls then fail. A copy the user started never serves a client.
//
// The main dialog and the object find each other through DialogCreated and DialogDestroyed,
// which the dialog calls from its constructor and destructor; the server reaches the dialog
// only through IAutomationWindow, so it needs nothing of the dialog's own header. A client's creation that is
// served before the dialog exists (the factory is registered before it is built) makes an
// object that waits and is attached when the dialog is constructed; a creation after the
// dialog's destruction is refused with CO_E_SERVER_STOPPING, since the program is ending.
//
// Threads: the main (dialog) thread only. OleInitialize makes it a single-threaded apartment,
// so every client call arrives on it through the dialog's message loop.
#pragma once

#include <windows.h>
#include <ole2.h>

#include <string>

class CBrennixDlgAutoProxy;

// What the automation server needs of the main dialog.
class IAutomationWindow {
 public:
  // The newest object a client holds, or null when none: while one is set, WM_CLOSE only
  // hides the window.
  virtual void SetAutomationProxy(CBrennixDlgAutoProxy* proxy) = 0;
  // The client let go of its last lock on a copy it started: the dialog ends, and with it
  // the program.
  virtual void EndForClient() = 0;

 protected:
  ~IAutomationWindow() = default;
};

// The fixed identifiers: the class, its dispatch interface and the programmatic identifier.
// The registration and the factory use these same values.
extern const CLSID CLSID_BrennixApplication;   // {F069228F-F218-4818-98FA-8F4EFC904B16}
extern const IID DIID_IBrennixApplication;     // {D8638895-38D7-4F7D-B1C4-8BB6CD9C3CF7}
constexpr wchar_t kBrennixProgId[] = L"Brennix.Application";
constexpr wchar_t kBrennixClsidText[] = L"{F069228F-F218-4818-98FA-8F4EFC904B16}";

// The automation object. Its dispatch table is empty: GetIDsOfNames knows no name
// (DISP_E_UNKNOWNNAME), GetTypeInfoCount gives 0 and Invoke finds no member. It answers
// IUnknown, IDispatch and DIID_IBrennixApplication (the latter in the server's process only:
// no proxy is registered for it, so clients across processes use IDispatch).
class CBrennixDlgAutoProxy final : public IDispatch {
 public:
  // The main dialog, null before it is constructed and after its destruction.
  IAutomationWindow* m_dialog = nullptr;

  // The main dialog's constructor and destructor tell the objects about it: the first attaches
  // waiting objects (and the objects made later), the second clears their m_dialog and the
  // dialog's proxy and refuses later creations.
  static void DialogCreated(IAutomationWindow* dialog);
  static void DialogDestroyed(IAutomationWindow* dialog);

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // IDispatch
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID locale,
                                          DISPID* ids) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID riid, LCID locale, WORD flags,
                                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                   UINT* argumentError) override;

 private:
  friend class CBrennixClassFactory;
  // Made only by the class factory, with one reference; deleted by its final release.
  CBrennixDlgAutoProxy();
  ~CBrennixDlgAutoProxy();

  ULONG m_refs = 1;
};

// The application lock: while it is held (by a living object, or a client's LockServer), a
// copy that a client started stays; when the last lock goes, such a copy ends its main dialog
// and so the program. A copy the user started is not ended by it.
void AutomationLockApp();
void AutomationUnlockApp();

// Automation start: registers the class factory as running for single use (CoRegisterClassObject)
// and marks this copy as started by a client. Returns the call's result; on failure nothing
// is registered and no client can reach this copy.
HRESULT RegisterAutomationFactory();

// Revokes the factory registered above; nothing when none is. Called when the dialog has ended.
void RevokeAutomationFactory();

// Writes the registration under root\Software\Classes: the programmatic identifier with its
// class identifier, and the class with its programmatic identifier and LocalServer32 = exePath
// in double quotes. Returns ERROR_SUCCESS, or the error of the first registry call that failed
// (the values before it stay written).
LONG WriteAutomationRegistration(HKEY root, const std::wstring& exePath);

// The full path of the running program (any length); empty when the system cannot tell.
std::wstring ProgramPathW();
