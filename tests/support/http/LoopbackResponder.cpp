/*
 * Scripts its server once, at construction: the JSON reply with the token header is the default,
 * and only "/page.html" gets the HTML page, without that header.
 */
#include "LoopbackResponder.h"

namespace zarv::test {

LoopbackResponder::LoopbackResponder() {
    ScriptedReply answer;
    answer.contentType = "application/json";
    answer.body = kBody;
    answer.headers = {{"X-VR-Auth", kToken}};
    server_.setDefaultReply(answer);
    ScriptedReply page;
    page.contentType = "text/html; charset=utf-8";
    page.body = "<!DOCTYPE html><html><head><title>Responder page</title></head>"
                "<body><p id=\"marker\">not the web package</p></body></html>";
    server_.setReply("/page.html", page);
}

} // namespace zarv::test
