#pragma once

#include <QWidget>

#include <functional>

namespace zarv::test {

// Runs `action` on the next modal widget as soon as it is shown (it is looked
// for from the event loop, so the call that opens the dialog may block).
// Returns at once.
void onNextModalWidget(std::function<void(QWidget*)> action);

// The same for a modal widget of type T.
template <typename T>
void onNextModal(std::function<void(T*)> action) {
    onNextModalWidget([action](QWidget* widget) { action(qobject_cast<T*>(widget)); });
}

} // namespace zarv::test
