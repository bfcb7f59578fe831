// Build-time tool: writes the program's icon at one size, for the desktop's icon theme and the
// macOS icon set. Usage: icon_render <source image> <target PNG> <size in pixels>
#include <QImage>
#include <QString>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: icon_render <source image> <target PNG> <size>\n", stderr);
        return 2;
    }
    const QImage source(QString::fromLocal8Bit(argv[1]));
    bool sizeOk = false;
    const int size = QString::fromLocal8Bit(argv[3]).toInt(&sizeOk);
    if (source.isNull() || !sizeOk || size <= 0) {
        std::fprintf(stderr, "icon_render: cannot read %s or size %s\n", argv[1], argv[3]);
        return 1;
    }
    const QImage icon = source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (!icon.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "icon_render: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
