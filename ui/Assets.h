#pragma once

#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>

// The program's own pictures, built in as Qt resources (assets/), and its one style sheet.
namespace Assets {

// Img16: 16 x 16 state and menu icons, index 0..12:
//  0 blue arrow down-right (not listening)   1 red cross (failed; "Delete selected item(s)")
//  2 green tick (listening)                  3 green ball over network (tray, running)
//  4 yellow ball over network (tray, stopped) 5 closed golden padlock ("SECURE")
//  6 open padlock behind warning triangle ("OPEN") 7 pink eraser ("Clean all")
//  8 padlock with pencil                      9 red sign with white bar ("Stop Server")
// 10 blue sign with white question mark ("About Orvanel5") 11 green sign with white tick ("Start Server")
// 12 blue arrow up-right ("Restore form")
inline constexpr int Img16Count = 13;
enum Img16Index {
    IconNotListening = 0,
    IconFailed = 1,
    IconListening = 2,
    IconTrayRunning = 3,
    IconTrayStopped = 4,
    IconSecure = 5,
    IconOpen = 6,
    IconCleanAll = 7,
    IconEditRules = 8,
    IconStopServer = 9,
    IconAbout = 10,
    IconStartServer = 11,
    IconRestore = 12,
};
QIcon img16(int index);

QPixmap mainBanner();    // 250 x 60, product name, version and a one-line description
QPixmap aboutBanner();   // 332 x 71 device pixels, opaque: the logo on a dark background
QPixmap barBackground(); // 1 x 43 strip: B4B4B4 line, white line, gradient F0F0F0 -> D8D8D8
QPixmap shieldOk();      // 32 x 32 green shield with a tick
QPixmap shieldError();   // 32 x 32 orange-red shield with a cross
QPixmap hideTriangle();  // 13 x 7 small blue triangle pointing down

// Button glyphs.
QIcon glyphAdd();    // green circular sign with a white plus
QIcon glyphAbout();  // blue circular sign with a white question mark
QIcon glyphLaunch(); // green circular sign with a white tick
QIcon glyphStop();   // red circular sign with a white bar
QIcon glyphFinalize();
QIcon glyphOk();

// 24 x 24 link pictures of the About dialog.
QPixmap linkVideo();
QPixmap linkMicroblog();
QPixmap linkSocial();
QPixmap linkSearch();
QPixmap linkMail();

QIcon appIcon();

// Tahoma 8 points (11 pixels) or the closest sans-serif face installed.
QFont windowFont();

// The one style sheet every window uses.
QString styleSheet();

} // namespace Assets
