/*
 * Plays a video through Phonon and keeps the controls in step with the player. The constructor
 * creates only the controls; loadVideo adds the player, connects its state changes and starts
 * playback. From then on stateChanged drives the icon and the enabled state of the controls, and
 * failures reach showError either as a reported error or through the start timer. videoPlayer_ is
 * null until loadVideo has run, so the methods used around it check for that.
 */
#include "nativeui/PhononMovieView.h"

#include "nativeui/Resources.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <phonon/BackendCapabilities>
#include <phonon/MediaObject>
#include <phonon/SeekSlider>
#include <phonon/VideoPlayer>
#include <phonon/VideoWidget>
#include <phonon/VolumeSlider>

namespace zarv::nativeui {

namespace {
const QString kIntroVideo = QStringLiteral(":/videos/TessaryIntro.avi");
constexpr int kVolumeSliderWidth = 150;
constexpr int kControlBarHeight = 25;
// The gstreamer back end drops the pipeline of a video it cannot play without
// ever reporting the error state; a video that has not started by then failed.
constexpr int kStartTimeoutMs = 10000;
} // namespace

PhononMovieView::PhononMovieView(QWidget* parent)
    : QWidget(parent),
      playPauseButton_(new QPushButton(this)),
      playIcon_(style()->standardIcon(QStyle::SP_MediaPlay)),
      pauseIcon_(style()->standardIcon(QStyle::SP_MediaPause)),
      seekSlider_(new Phonon::SeekSlider(this)),
      volumeSlider_(new Phonon::VolumeSlider(this)) {
    // The ":/videos" path used by loadVideo depends on the compiled-in resources being registered.
    ensureResources();
    connect(playPauseButton_, &QPushButton::clicked, this, &PhononMovieView::playPause);
    qDebug() << "availableMimeTypes" << Phonon::BackendCapabilities::availableMimeTypes();
}

PhononMovieView::~PhononMovieView() {
    // The player is created without a parent, so it has to be released here; the deletion itself
    // waits for the event loop.
    if (videoPlayer_)
        videoPlayer_->deleteLater();
}

// Meant for one call per object: it creates a new player and installs the widget's layout each
// time.
void PhononMovieView::loadVideo() {
    videoPlayer_ = new Phonon::VideoPlayer(Phonon::VideoCategory);
    // A source given through setMediaSource is used as it is, and no copy is made.
    if (!mediaSource_) {
        // Played from a private copy: the back end reads a Qt resource as a
        // stream, which reports no duration (no seeking, no restart at the
        // end) and whose reader can deadlock the pipeline's teardown.
        videoFile_.reset(QTemporaryFile::createNativeFile(kIntroVideo));
        // videoFile_ is a member because the temporary file is removed with its object, and the
        // player reads it by path. If the copy cannot be made, an empty source is loaded and the
        // start timer reports the failure.
        mediaSource_ = std::make_shared<Phonon::MediaSource>(
            videoFile_ ? Phonon::MediaSource(QUrl::fromLocalFile(videoFile_->fileName())) : Phonon::MediaSource());
    }
    videoPlayer_->load(*mediaSource_);
    seekSlider_->setMediaObject(videoPlayer_->mediaObject());
    volumeSlider_->setAudioOutput(videoPlayer_->audioOutput());
    volumeSlider_->setFixedWidth(kVolumeSliderWidth);
    // Connected before play so that the first state changes are not missed.
    connect(videoPlayer_->mediaObject(), &Phonon::MediaObject::stateChanged, this, &PhononMovieView::stateChanged);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(videoPlayer_->videoWidget());
    auto* controlBar = new QWidget(this);
    auto* controls = new QHBoxLayout(controlBar);
    controls->setContentsMargins(0, 0, 0, 0);
    playPauseButton_->setIcon(playIcon_);
    controls->addWidget(playPauseButton_);
    controls->addWidget(seekSlider_);
    controls->addWidget(volumeSlider_);
    controlBar->setFixedHeight(kControlBarHeight);
    layout->addWidget(controlBar);

    // With this object as context, the timer does not fire into a destroyed widget. After 10000 ms
    // without a playing state the failure is treated as fatal.
    QTimer::singleShot(kStartTimeoutMs, this, [this] {
        if (!started_)
            showError(true);
    });
    videoPlayer_->play();
}

void PhononMovieView::playPause() {
    if (!videoPlayer_)
        return;
    Phonon::MediaObject* media = videoPlayer_->mediaObject();
    if (media->state() == Phonon::PlayingState) {
        media->pause();
        return;
    }
    // At the end both times are equal, for example 60000 and 60000, and the video starts over;
    // when paused at 20000 it goes on from there.
    if (media->currentTime() == media->totalTime())
        media->seek(0);
    media->play();
}

// Asks the player for its current source, so it also covers one set through setMediaSource.
bool PhononMovieView::hasValidSource() const {
    if (!videoPlayer_)
        return false;
    const Phonon::MediaSource::Type type = videoPlayer_->mediaObject()->currentSource().type();
    return type != Phonon::MediaSource::Invalid && type != Phonon::MediaSource::Empty;
}

void PhononMovieView::stateChanged(Phonon::State newstate, Phonon::State) {
    switch (newstate) {
    case Phonon::StoppedState:
    case Phonon::PausedState: {
        playPauseButton_->setIcon(playIcon_);
        const bool valid = hasValidSource();
        // Without a usable source there is nothing to play or seek in, so both controls stay off
        // when playback stops.
        playPauseButton_->setEnabled(valid);
        seekSlider_->setEnabled(valid);
        break;
    }
    case Phonon::PlayingState:
        // A start after the limit clears the error state: a slow start is
        // not a lasting failure.
        started_ = true;
        // showError may have disabled both controls before a late start.
        playPauseButton_->setEnabled(true);
        seekSlider_->setEnabled(true);
        playPauseButton_->setIcon(pauseIcon_);
        break;
    case Phonon::ErrorState:
        // A missing player counts as fatal, which keeps showError away from the branch that uses
        // the media object.
        showError(!videoPlayer_ || videoPlayer_->mediaObject()->errorType() == Phonon::FatalError);
        break;
    case Phonon::LoadingState:
    case Phonon::BufferingState:
        break;
    }
}

void PhononMovieView::showError(bool fatal) {
    Phonon::MediaObject* media = videoPlayer_ ? videoPlayer_->mediaObject() : nullptr;
    if (fatal) {
        // The controls are changed before the message box opens, because the box blocks this
        // method until it is closed.
        playPauseButton_->setEnabled(false);
        seekSlider_->setEnabled(false);
    } else {
        // Needs a media object: callers pass false only when a player exists.
        media->pause();
    }
    QString text = media ? media->errorString() : QString();
    // After a timeout the back end may have reported no error, so there may be no text to show.
    if (text.isEmpty())
        text = QStringLiteral("The video cannot be played.");
    QMessageBox::warning(this, QStringLiteral("Mediaplayer"), text, QMessageBox::Close);
}

} // namespace zarv::nativeui
