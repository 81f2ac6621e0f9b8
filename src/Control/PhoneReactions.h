#pragma once
// Call state changes when a phone starts or stops live video, starts talking,
// or when the cloud streamer starts or stops.

void Zubo_VideoStart();
void Zubo_VideoStop();
void Zubo_TalkStart();
void Zubo_TalkStop();
void Zubo_StreamingStart();
void Zubo_StreamingStop();

// Every ring-buffer reader of both video channels starts over at the next key
// frame, which the encoders are asked for.
void RestartVideoReaders();
