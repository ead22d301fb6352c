#pragma once
// What a player needs to judge a video before it plays it, and the playlist that hands the
// video to a player outside the browser.

#include <string>
#include <string_view>

#include "library/library.hpp"
#include "web/http/message.hpp"

namespace telvaro::web {

// The content type a browser is asked about for playing the file as it is: the container's
// own (video/x-matroska, video/webm by the file's name, video/mp2t, video/x-msvideo), and
// video/mp4 for the whole MP4 and QuickTime family, which a browser reads alike.
std::string_view playback_mime(std::string_view container, std::string_view path);

// GET /api/videos/{id}/playback: the facts as JSON (the video stream with its codec string,
// the audio tracks with theirs, the direct and converted addresses); 404 for an unknown id.
// `audio_language` is the language whose track a player takes first ("de"; empty for none):
// the user's choice, else the interface's.
http::Response playback_facts(const library::Service& lib, bool convert_video,
                              std::string_view audio_language, const http::Request& request);

// GET /video/{id}/play.m3u: a playlist of the one video with the absolute address of its
// stream, as the request reached the server, for VLC or mpv on the same network; saved under
// the video file's name. 400 when the request's Host is no host name or address.
http::Response external_playlist(const library::Service& lib, const http::Request& request);

}  // namespace telvaro::web
