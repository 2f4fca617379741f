# README.md's "Trying the app": these commands, without this header, pasted at
# once into the shell of the private test desktop (scripts/test-desktop bash)
# from the repository's folder. The desktop test TryingTheAppDesktopTest
# pastes them so: keep the README's copy the same (Build.ReadmeShowsTheTryingCommands).
t="$XDG_RUNTIME_DIR/trying"; mkdir -p "$t"                   # a scratch folder in the test desktop's private folder
trayer --edge top --align left &                             # a system tray at the top left: the app's menu lives there
build/bin/asr-fixture models "$t/parakeet-tdt-0.6b-v3"       # the fixture models (tones as words), no hub needed
build/bin/murmelo --models "$t/parakeet-tdt-0.6b-v3" &       # the app, with its icon in the tray
xterm &                                                      # a window in front to dictate into
build/bin/murmelo-wait-ready                                 # waits until the app is "Ready": models loaded, Alt+Space grabbed by the app
build/bin/asr-fixture speak "$t/words.wav" 3                 # three fixture words as audio; prints them
xdotool key alt+space                                        # Alt+Space: recording starts
paplay --device=murmelo_mic_sink "$t/words.wav"              # the words into "Test Microphone", the default input
xdotool key alt+space                                        # Alt+Space again: the words are pasted into the xterm
build/bin/murmelo-wait-ready                                 # waits until they are delivered and the app is "Ready" again
xdotool mousemove 12 12 click 1                              # a click on the icon opens the menu
ffmpeg -nostdin -y -loglevel error -f x11grab -i "$DISPLAY" -frames:v 1 screen.png  # the screen, to look at
xdotool key Escape                                           # closes the menu; Alt+Space dictates again
