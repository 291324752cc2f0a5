// Root of the port classes (CCommPort <- CCommChannel <- CTargetLink). They route no commands,
// so the root is only the common base with a virtual destructor, through which the owner may
// delete any of them.
#pragma once

class CCmdTarget {
public:
  CCmdTarget() = default;
  virtual ~CCmdTarget() = default;
  CCmdTarget(const CCmdTarget&) = delete;
  CCmdTarget& operator=(const CCmdTarget&) = delete;
};
