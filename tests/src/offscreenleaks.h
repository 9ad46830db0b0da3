#pragma once

// Qt 5's offscreen platform plugin never frees its screen objects, and
// LeakSanitizer reports them at exit (also when the test list is read at
// build time). Suppress exactly those allocations. Weak, so that a test
// program whose main brings its own suppressions keeps them.
extern "C" __attribute__((weak, used)) const char *__lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\n"
           "leak:QScreen::QScreen\n"
           "leak:QPlatformScreen::QPlatformScreen\n"
           "leak:QWindowSystemInterface::handleScreenAdded\n"
           "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n";
}
