! Writes the reference table for the fixed-format output tests:
! one line per case, "kind|bits of the value in hex|w|d|field", where the
! field is what gfortran's Iw or Fw.d edit descriptor produces.
program fortran_formats
  use, intrinsic :: ieee_arithmetic
  implicit none
  real(8) :: values(30), v
  integer :: widths(6), decs(6), k, j
  integer(8) :: bits
  integer :: ints(9), iw(3)
  character(len=64) :: field, fmt

  values = [0.0d0, 0.5d0, -0.5d0, 1.0d0, -1.0d0, 2.65d0, 123.456789d0, -123.456789d0, &
            99.9999d0, 100.0d0, 9999.99999d0, 0.000123456d0, -0.000123456d0, 1.0d-12, &
            -1.0d-12, 1.0d10, -1.0d10, 12345678.9d0, 0.333333333333d0, 2.0d0/3.0d0, &
            -999.25d0, 9999999999.25d0, 1.0d17, -5.5555555d0, 304.8d0, 0.05d0, 1.5d-7, &
            0.0d0, 0.0d0, 0.0d0]
  values(28) = ieee_value(v, ieee_quiet_nan)
  values(29) = ieee_value(v, ieee_positive_inf)
  values(30) = ieee_value(v, ieee_negative_inf)
  widths = [14, 16, 18, 20, 8, 5]
  decs = [8, 8, 6, 2, 3, 2]

  do k = 1, size(values)
    do j = 1, size(widths)
      write(fmt, '(a,i0,a,i0,a)') '(F', widths(j), '.', decs(j), ')'
      field = ' '
      write(field, fmt) values(k)
      bits = transfer(values(k), bits)
      write(*, '(a,z16.16,a,i0,a,i0,a,a,a)') 'F|', bits, '|', widths(j), '|', decs(j), '|', &
        field(1:widths(j)), '|'
    end do
  end do

  iw = [12, 8, 4]
  ints = [0, 1, -1, 348, 10001, 2147483647, -2147483647, 123456789, -12345678]
  do k = 1, size(ints)
    do j = 1, 3
      write(fmt, '(a,i0,a)') '(I', iw(j), ')'
      field = ' '
      write(field, fmt) ints(k)
      write(*, '(a,i0,a,i0,a,a,a)') 'I|', ints(k), '|', iw(j), '|0|', field(1:iw(j)), '|'
    end do
  end do
end program fortran_formats
