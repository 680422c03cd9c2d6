// Draws the compiled-in picture and introductory video of the desktop program:
//   images/VaultringLogoAppIcon.png  a 128 x 128 icon
//   videos/TessaryIntro.avi          three seconds of 320 x 240 MJPEG at 10 frames
//                                    a second, without sound
// Built and run by ./make-resources; the results are committed.
#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QVector>

namespace {

constexpr int kWidth = 320, kHeight = 240, kFps = 10, kFrames = 30;
const QColor kBlue(0x1f, 0x3f, 0x6f), kOrange(0xf0, 0xa0, 0x20);

// AVI numbers are little-endian, so the low byte goes first: 40 becomes 28 00 00 00.
void put32(QByteArray& out, quint32 v) {
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xff));
}
void put16(QByteArray& out, quint16 v) {
    out.append(char(v & 0xff));
    out.append(char(v >> 8));
}
// A chunk is a four-byte tag, the data's length and the data. Data of odd length gets a zero byte
// that the length does not count: 5 bytes give 4 + 4 + 5 + 1 = 14.
QByteArray chunk(const char* tag, const QByteArray& data) {
    QByteArray out(tag, 4);
    put32(out, quint32(data.size()));
    out += data;
    if (data.size() % 2)
        out.append('\0');
    return out;
}
QByteArray list(const char* kind, const QByteArray& data) { return chunk("LIST", QByteArray(kind, 4) + data); }

QByteArray jpegFrame(int index) {
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    image.fill(kBlue);
    QPainter painter(&image);
    // The square moves from x = 10 in frame 0 to 10 + 29 * 260 / 29 = 270 in frame 29, where its
    // right side meets the picture's edge at 320.
    const int x = 10 + index * (kWidth - 60) / (kFrames - 1);
    painter.fillRect(x, 95, 50, 50, kOrange);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 75);
    return bytes;
}

QByteArray avi(const QVector<QByteArray>& frames) {
    quint32 biggest = 0;
    for (const QByteArray& f : frames)
        biggest = qMax(biggest, quint32(f.size()));
    QByteArray avih;
    // One frame lasts 1000000 / 10 = 100000 microseconds. The byte rate is an upper bound, ten
    // times the biggest frame.
    for (quint32 v : {quint32(1000000 / kFps), biggest * kFps, 0u, 0x10u, quint32(frames.size()), 0u, 1u, biggest,
                      quint32(kWidth), quint32(kHeight), 0u, 0u, 0u, 0u})
        put32(avih, v);
    QByteArray strh("vidsMJPG", 8);
    for (quint32 v : {0u, 0u, 0u, 1u, quint32(kFps), 0u, quint32(frames.size()), biggest, 0xffffffffu, 0u})
        put32(strh, v);
    for (quint16 v : {quint16(0), quint16(0), quint16(kWidth), quint16(kHeight)})
        put16(strh, v);
    QByteArray strf;
    // The header's own size: 4 for this number, 8 for the dimensions, 4 for the two short fields,
    // 4 for the codec and 20 for the last five numbers.
    put32(strf, 40);
    put32(strf, kWidth);
    put32(strf, kHeight);
    put16(strf, 1);
    put16(strf, 24);
    strf += QByteArray("MJPG", 4);
    for (quint32 v : {quint32(kWidth * kHeight * 3), 0u, 0u, 0u, 0u})
        put32(strf, v);
    const QByteArray hdrl = list("hdrl", chunk("avih", avih) + list("strl", chunk("strh", strh) + chunk("strf", strf)));
    QByteArray movi, index;
    for (const QByteArray& f : frames) {
        index += QByteArray("00dc", 4);
        put32(index, 0x10);
        // Offsets count from the list's kind, "movi", so the first frame is at 4. After a frame of
        // 1001 bytes the next is at 4 + 8 + 1002 = 1014. The offset must be taken before the frame
        // is appended below.
        put32(index, quint32(4 + movi.size()));
        put32(index, quint32(f.size()));
        movi += chunk("00dc", f);
    }
    return chunk("RIFF", QByteArray("AVI ", 4) + hdrl + list("movi", movi) + chunk("idx1", index));
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QVector<QByteArray> frames;
    for (int i = 0; i < kFrames; ++i)
        frames.append(jpegFrame(i));
    QFile video("videos/TessaryIntro.avi");
    // Opening a file creates no folders, so videos/ must already exist below the working
    // directory; otherwise the run ends with 1 before the icon is drawn.
    if (!video.open(QIODevice::WriteOnly) || video.write(avi(frames)) < 0)
        return 1;

    QImage icon(128, 128, QImage::Format_ARGB32);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(kBlue);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(4, 4, 120, 120);
    painter.setBrush(kOrange);
    painter.drawRect(40, 40, 48, 48);
    painter.end();
    return icon.save("images/VaultringLogoAppIcon.png") ? 0 : 1;
}
