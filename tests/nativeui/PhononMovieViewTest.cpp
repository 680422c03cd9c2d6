/*
 * Drives the movie view with real playback and checks that its button, seek slider and icon follow
 * the state of the media object. Some tests load a video, show the view and wait in the event loop
 * for a state to arrive; others call stateChanged directly to try states without waiting for them.
 * A subclass opens the needed members of the view and finds its controls by type. Playback runs in
 * real time, so the waits are bounded conditions and not fixed pauses.
 */
#include "nativeui/PhononMovieView.h"

#include "DebugMessageCapture.h"
#include "ModalDialogs.h"
#include "QtTestEnvironment.h"

#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>

#include <phonon/MediaObject>
#include <phonon/SeekSlider>
#include <phonon/VideoPlayer>
#include <phonon/VolumeSlider>

#include <gtest/gtest.h>

#include <fstream>

namespace {

// Upper limit of one wait; qWaitFor returns as soon as its condition holds.
constexpr int kWaitMs = 20000;

// The using lines make members of the view callable from the tests. The controls are looked up by
// type, which relies on the view holding just one of each.
class TestMovieView : public zarv::nativeui::PhononMovieView {
public:
    using PhononMovieView::playPause;
    using PhononMovieView::setMediaSource;
    using PhononMovieView::stateChanged;

    Phonon::MediaObject* media() const { return videoPlayer()->mediaObject(); }
    QPushButton* button() const { return findChild<QPushButton*>(); }
    Phonon::SeekSlider* seekSlider() const { return findChild<Phonon::SeekSlider*>(); }
    Phonon::VolumeSlider* volumeSlider() const { return findChild<Phonon::VolumeSlider*>(); }

    // QIcon has no equality operator, so both icons are rendered at 16 pixels and their images
    // compared.
    bool shows(QStyle::StandardPixmap icon) const {
        return button()->icon().pixmap(16).toImage() == style()->standardIcon(icon).pixmap(16).toImage();
    }
    // The media object reports a new state before the view has heard of it:
    // wait for both.
    bool waitForState(Phonon::State state, QStyle::StandardPixmap icon) const {
        return QTest::qWaitFor([&] { return media()->state() == state && shows(icon); }, kWaitMs);
    }
};

// The order of the members matters: the message capture exists before the view, so it also records
// what the view reports while it is being constructed.
class PhononMovieViewTest : public ::testing::Test {
protected:
    zarv::test::QtTestEnvironment env;
    zarv::test::DebugMessageCapture debug;
    TestMovieView view;
};

TEST_F(PhononMovieViewTest, PlaysTheCompiledInVideo) {
    // Checked before loadVideo, so the list of types has to come from constructing the view.
    // video/x-msvideo is the AVI type.
    EXPECT_TRUE(debug.hasStartingWith("availableMimeTypes")) << debug.messages().join("\n").toStdString();
    EXPECT_TRUE(debug.messages().filter("availableMimeTypes").join("").contains("video/x-msvideo"));
    view.loadVideo();
    view.show();
    ASSERT_TRUE(view.waitForState(Phonon::PlayingState, QStyle::SP_MediaPause))
        << view.media()->errorString().toStdString();
    EXPECT_TRUE(view.button()->isEnabled());
    EXPECT_EQ(view.volumeSlider()->width(), 150);
}

TEST_F(PhononMovieViewTest, ButtonPausesResumesAndRestartsAfterTheEnd) {
    view.loadVideo();
    view.show();
    ASSERT_TRUE(view.waitForState(Phonon::PlayingState, QStyle::SP_MediaPause));
    // Playing for at least 500 ms keeps pausedAt well away from zero. With a pause at 520, a
    // resumed video stands at 520 or later, while a restarted one begins far below it; the two
    // checks that follow depend on that gap.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.media()->currentTime() >= 500; }, kWaitMs));
    view.button()->click();
    ASSERT_TRUE(view.waitForState(Phonon::PausedState, QStyle::SP_MediaPlay));
    const qint64 pausedAt = view.media()->currentTime();
    view.button()->click();
    ASSERT_TRUE(view.waitForState(Phonon::PlayingState, QStyle::SP_MediaPause));
    EXPECT_GE(view.media()->currentTime(), pausedAt); // resumed, not restarted

    // At its end the video stops; the button starts it again from the beginning.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.media()->state() == Phonon::StoppedState; }, kWaitMs));
    ASSERT_TRUE(view.waitForState(Phonon::StoppedState, QStyle::SP_MediaPlay));
    EXPECT_TRUE(view.button()->isEnabled());
    view.button()->click();
    ASSERT_TRUE(view.waitForState(Phonon::PlayingState, QStyle::SP_MediaPause));
    // A position below pausedAt can only come from a new start. It is polled together with the
    // state, as the time may lag behind the state change.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return view.media()->state() == Phonon::PlayingState && view.media()->currentTime() < pausedAt; },
        kWaitMs));
}

// Entering the stopped or paused state enables the button and seek slider only if a source is
// loaded, and shows the play icon either way. Each case gets its own view so that nothing carries
// over.
TEST_F(PhononMovieViewTest, StateTable) {
    struct Case {
        const char* title;
        bool loaded;
        Phonon::State state;
        bool enabled;
    };
    for (const Case& c : {Case{"stopped, no source", false, Phonon::StoppedState, false},
                          Case{"paused, no source", false, Phonon::PausedState, false},
                          Case{"stopped, source", true, Phonon::StoppedState, true},
                          Case{"paused, source", true, Phonon::PausedState, true}}) {
        SCOPED_TRACE(c.title);
        TestMovieView subject;
        if (c.loaded)
            subject.loadVideo();
        // Both controls start out opposite to the expected result, so the case passes only if
        // stateChanged really sets them.
        subject.button()->setEnabled(!c.enabled);
        subject.seekSlider()->setEnabled(!c.enabled);
        subject.stateChanged(c.state, Phonon::PlayingState);
        EXPECT_EQ(subject.button()->isEnabled(), c.enabled);
        EXPECT_EQ(subject.seekSlider()->isEnabled(), c.enabled);
        EXPECT_TRUE(subject.shows(QStyle::SP_MediaPlay));
        EXPECT_TRUE(subject.volumeSlider()->isEnabled());
    }
    // Loading and buffering must leave the controls alone. Button off, slider on and an empty icon
    // are a mix that would show it if stateChanged touched them.
    for (Phonon::State state : {Phonon::LoadingState, Phonon::BufferingState}) {
        TestMovieView subject;
        subject.button()->setEnabled(false);
        subject.seekSlider()->setEnabled(true);
        subject.button()->setIcon(QIcon());
        subject.stateChanged(state, Phonon::PlayingState);
        EXPECT_FALSE(subject.button()->isEnabled());
        EXPECT_TRUE(subject.seekSlider()->isEnabled());
        EXPECT_TRUE(subject.button()->icon().isNull());
    }
}

// A video that starts late must bring the view back: entering the playing state enables both
// controls again and shows the pause icon.
TEST_F(PhononMovieViewTest, AStartAfterTheLimitClearsTheErrorState) {
    TestMovieView subject;
    subject.loadVideo();
    // What the start limit leaves behind when the video has not started.
    subject.button()->setEnabled(false);
    subject.seekSlider()->setEnabled(false);
    subject.stateChanged(Phonon::PlayingState, Phonon::LoadingState);
    EXPECT_TRUE(subject.button()->isEnabled());
    EXPECT_TRUE(subject.seekSlider()->isEnabled());
    EXPECT_TRUE(subject.shows(QStyle::SP_MediaPause));
}

TEST_F(PhononMovieViewTest, UnplayableVideoEndsInTheMediaplayerBox) {
    QTemporaryDir folder;
    const QString file = folder.path() + "/broken.avi";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the player opens the file. It begins with RIFF as an AVI file does, but no valid content
    // follows.
    std::ofstream(file.toStdString()) << "RIFF this is not a video at all";
    // Set before loadVideo, so that this file is played in place of the compiled-in video.
    view.setMediaSource(std::make_shared<Phonon::MediaSource>(QUrl::fromLocalFile(file)));
    QString title, text;
    bool shown = false;
    // Registered before playback starts, because the box is modal and needs someone to close it.
    // Its texts are copied out while it is open, since it may be gone by the time of the checks.
    zarv::test::onNextModal<QMessageBox>([&](QMessageBox* box) {
        title = box->windowTitle();
        text = box->text();
        EXPECT_EQ(box->standardButtons(), QMessageBox::Close);
        box->button(QMessageBox::Close)->click();
        shown = true;
    });
    view.loadVideo();
    view.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown; }, kWaitMs));
    EXPECT_EQ(title, "Mediaplayer");
    EXPECT_FALSE(text.isEmpty());
    EXPECT_FALSE(view.button()->isEnabled());
    EXPECT_FALSE(view.seekSlider()->isEnabled());
    EXPECT_TRUE(view.volumeSlider()->isEnabled());
    EXPECT_NE(view.media()->state(), Phonon::PlayingState);
}

} // namespace
