#include "macos/activation.h"

#import <AppKit/AppKit.h>

namespace zelvo {

void setDockIconHidden(bool hidden)
{
    [NSApp setActivationPolicy:hidden ? NSApplicationActivationPolicyAccessory : NSApplicationActivationPolicyRegular];
}

void activateApplication()
{
    [NSApp activateIgnoringOtherApps:YES];
}

} // namespace zelvo
