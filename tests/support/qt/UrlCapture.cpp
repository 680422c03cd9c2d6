/*
 * Registers itself as Qt's handler for one scheme and unregisters when it is destroyed.
 */
#include "UrlCapture.h"

#include <QDesktopServices>

namespace zarv::test {

UrlCapture::UrlCapture(const QString& scheme) : scheme_(scheme) { QDesktopServices::setUrlHandler(scheme_, this, "open"); }

UrlCapture::~UrlCapture() { QDesktopServices::unsetUrlHandler(scheme_); }

} // namespace zarv::test
