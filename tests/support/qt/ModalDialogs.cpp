/*
 * Looks for a visible modal widget every 10 ms from the event loop, which also runs inside a
 * dialog's blocking exec().
 */
#include "ModalDialogs.h"

#include <QApplication>
#include <QTimer>

namespace zarv::test {

void onNextModalWidget(std::function<void(QWidget*)> action) {
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, action] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        // Stopped first, as the action may run an event loop in which the timer would fire again.
        timer->stop();
        timer->deleteLater();
        action(modal);
    });
    timer->start();
}

} // namespace zarv::test
