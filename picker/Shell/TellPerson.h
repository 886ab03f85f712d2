#pragma once
// What a person must know and may not be looking at a terminal for: a desktop
// notification where the desktop has a notification service, else our own
// alert. Callers keep their own "told already" flag, so each thing is told
// once a session.

#include <functional>
#include <string>

struct PersonNotice {
    std::string title;
    std::string body;
    bool warning = false;
    // A second alert button (the notification has none) and what it does.
    std::string otherButton;
    std::function<void()> onOther;
};

// `deferAlert`: the alert runs from the main queue, not inside the caller
// (which may be the launch); it is dropped if the application ended first.
void tellPerson(PersonNotice notice, bool deferAlert = false);
