// Control numbers and texts of the driver's fixture program, shared by its resource script, the
// program and the self-test that drives it. The numbers follow the main dialog's where a control
// plays the same part (list 1011, combos 1006/1008, check box 1004, radios 1027/1028, edit
// 1017, owner-drawn button 1019), so the self-test exercises the kinds of control the real
// window tests meet.
#pragma once

#define FX_DIALOG 200
#define FX_ABOUT 201

#define FX_COMBO_LIST 1006     // drop-down list "Red", "Green", "Blue"
#define FX_COMBO_EDIT 1008     // drop-down with an edit field
#define FX_CHECK 1004          // auto check box
#define FX_RADIO_A 1027        // first of an auto radio group
#define FX_RADIO_B 1028
#define FX_EDIT 1017           // digits only
#define FX_LIST 1011           // report list view, three rows, two columns, image list
#define FX_ASK 1009            // opens a Yes/No box with a question icon
#define FX_WARN 1010           // opens an OK box captioned "Error" with an exclamation icon
#define FX_OPEN 1001           // opens the common open-file dialog
#define FX_OWNERDRAWN 1019     // owner-drawn button
#define FX_DISABLED 1016       // a push button that is always disabled
#define FX_LAST 2000           // the last notification the dialog received
#define FX_LOG 2001            // every notification so far, joined by "|"

#define FX_IDM_ABOUT 0x0010    // system menu command that opens the about box

#define FX_TITLE "Driver Fixture"
#define FX_ABOUT_TITLE "About Driver Fixture"
