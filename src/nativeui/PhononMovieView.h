#pragma once

#include <QIcon>
#include <QWidget>

#include <phonon/MediaSource>
#include <phonon/phononnamespace.h>

#include <memory>

class QPushButton;
class QTemporaryFile;

namespace Phonon {
class SeekSlider;
class VideoPlayer;
class VolumeSlider;
} // namespace Phonon

namespace zarv::nativeui {

// Plays the compiled-in introductory video: the video with a control bar
// (play/pause button, seek slider, volume slider) below it. The web page embeds
// it as a plug-in object.
class PhononMovieView : public QWidget {
    Q_OBJECT
public:
    explicit PhononMovieView(QWidget* parent = nullptr);
    ~PhononMovieView() override;

    // Creates the player and the layout and starts the video.
    void loadVideo();

protected slots:
    void playPause();
    void stateChanged(Phonon::State newstate, Phonon::State oldstate);

protected:
    // The source loadVideo plays; set before loadVideo to play another one.
    void setMediaSource(std::shared_ptr<Phonon::MediaSource> source) { mediaSource_ = std::move(source); }
    Phonon::VideoPlayer* videoPlayer() const { return videoPlayer_; }

private:
    bool hasValidSource() const;
    // Disables the controls after a fatal error (pauses otherwise) and shows
    // the back end's error text in the modal box "Mediaplayer".
    void showError(bool fatal);

    Phonon::VideoPlayer* videoPlayer_ = nullptr;
    std::shared_ptr<Phonon::MediaSource> mediaSource_;
    std::unique_ptr<QTemporaryFile> videoFile_; // the compiled-in video's private copy
    QPushButton* playPauseButton_;
    QIcon playIcon_;
    QIcon pauseIcon_;
    Phonon::SeekSlider* seekSlider_;
    Phonon::VolumeSlider* volumeSlider_;
    bool started_ = false; // reached the playing state once
};

} // namespace zarv::nativeui
