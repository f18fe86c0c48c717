# Sourced by the set-up scripts: an apt-get that works on its own Debian 13
# sources, state and cache below $1 with an empty package status, so that it
# resolves and downloads whole closures without looking at or touching the
# system's packages. Defines the array private_apt (the options to pass).
private_apt_init() {
    local dir=$1
    mkdir -p "$dir"/{lists/partial,cache/archives/partial,etc/apt.conf.d,etc/preferences.d,etc/trusted.gpg.d,state}
    : > "$dir/state/status"
    cat > "$dir/etc/sources.list" <<SRC
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security trixie-security main
SRC
    private_apt=(
        -o "Dir::Etc=$dir/etc"
        -o "Dir::Etc::sourcelist=$dir/etc/sources.list"
        -o "Dir::Etc::sourceparts=-"
        -o "Dir::Etc::parts=$dir/etc/apt.conf.d"
        -o "Dir::Etc::preferencesparts=$dir/etc/preferences.d"
        -o "Dir::State=$dir/state"
        -o "Dir::State::lists=$dir/lists"
        -o "Dir::State::status=$dir/state/status"
        -o "Dir::Cache=$dir/cache"
        -o "Dir::Cache::archives=$dir/cache/archives"
        -o "APT::Architecture=amd64"
        -o "APT::Architectures::=amd64"
        -o "Debug::NoLocking=1"
        -o "APT::Sandbox::User=root"
    )
}

# The packages whose closure is the private copy of the media libraries.
private_media_pkgs="libavcodec-dev libavformat-dev libavfilter-dev libavutil-dev libswresample-dev libswscale-dev"
