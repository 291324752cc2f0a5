// The USB device object of a link of kind LK_USB. The USB transport itself is not part of this
// system; this interface is the seam where one would plug in. The link owns the object from the
// moment the owner stores it in m_usbDevice: CCommChannel::Close and the link's destructor
// delete it through the virtual destructor, on the owner's thread.
#pragma once

class CUsbDevice {
public:
  virtual ~CUsbDevice() = default;
};
