// Declarations only, for the macOS syntax check: Cocoa's umbrella, which
// brings Foundation and AppKit.
#pragma once

#import <Foundation/Foundation.h>
#import <AppKit/AppKit.h>
