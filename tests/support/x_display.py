"""A private X server for the black-box desktop tests, on a display number it picks itself (-displayfd), with
the few questions those tests ask of it: the managed windows by title and the colours on screen."""
import os
import subprocess


class Xvfb:
    def __init__(self, width, height):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=(write_fd,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            self.proc.kill()
            raise AssertionError("Xvfb did not start")
        self.display = f":{number}"
        self.env = dict(os.environ, DISPLAY=self.display)

    def run(self, *argv, check_status=True):
        return subprocess.run(list(argv), env=self.env, capture_output=True, text=True, timeout=20,
                              check=check_status).stdout

    def windows(self, title):
        """Ids of the windows the window manager lists with exactly this title (wmctrl)."""
        out = self.run("wmctrl", "-l", check_status=False)
        return [line.split()[0] for line in out.splitlines() if line.split(None, 3)[3:] == [title]]

    def pixels_of(self, colour):
        """How many pixels of the whole screen have exactly this (r, g, b) colour (ImageMagick's import)."""
        raw = subprocess.run(["import", "-silent", "-window", "root", "-depth", "8", "rgb:-"], env=self.env,
                             capture_output=True, timeout=20, check=True).stdout
        wanted = bytes(colour)
        return sum(1 for i in range(0, len(raw), 3) if raw[i:i + 3] == wanted)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
